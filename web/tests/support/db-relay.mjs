// A TCP relay between the game server and its database, which the browser tests cut to play a
// database outage without stopping the database the other tests share.
//   node db-relay.mjs LISTEN_PORT TARGET_HOST:TARGET_PORT
// SIGUSR1 cuts: every relayed connection is dropped and new ones are refused. SIGUSR2 restores.
import net from 'node:net';

const [port, target] = process.argv.slice(2);
const [host, targetPort] = target.split(':');
const open = new Set();
let server = null;

function listen() {
  server = net.createServer((client) => {
    const db = net.connect({ host, port: Number(targetPort) });
    open.add(client);
    open.add(db);
    const drop = () => {
      client.destroy();
      db.destroy();
      open.delete(client);
      open.delete(db);
    };
    client.pipe(db).pipe(client);
    client.on('error', drop).on('close', drop);
    db.on('error', drop).on('close', drop);
  });
  server.listen(Number(port), '127.0.0.1', () => console.log(`relay: listening on ${port}`));
}

process.on('SIGUSR1', () => {
  server?.close();
  server = null;
  for (const s of open) s.destroy();
  open.clear();
  console.log('relay: cut');
});
process.on('SIGUSR2', () => {
  if (!server) listen();
});
listen();
// While cut nothing else keeps the process alive.
setInterval(() => {}, 1 << 30);
