// Connects one player, shows its balance and the lobby, and checks its newest settled round that
// the operator has published against the day's commitment.
//   node example/node-example.mjs ws://127.0.0.1:8080/connect FRAME_KEY TOKEN [COMMITMENT]
// FRAME_KEY is the server's ws.aes_key; COMMITMENT is the day's value the operator published
// (build/qznn-audit commit --date YYYY-MM-DD prints it).
import WebSocket from 'ws';
import { GameClient, verifyRound } from 'qznn-client';

const [url, key, token, commitment] = process.argv.slice(2);
if (!url || !key || !token) {
  console.error('usage: node example/node-example.mjs URL FRAME_KEY TOKEN [COMMITMENT]');
  process.exit(2);
}

// Node 22 and later have a WebSocket of their own; older ones take the ws package's.
const options = globalThis.WebSocket ? {} : { WebSocket };
const { client, snapshot } = await GameClient.connect(url, key, token, {
  push: (d) => d.kindName !== 'Connect' && console.log(`push ${d.kindName}`),
}, options);
console.log(`connected as ${snapshot.Name} (#${snapshot.UserID}): balance ${snapshot.Balance}, credits ${snapshot.Credits}`);

const lobby = await client.request('room/info');
console.log(`${lobby.payload.roomList.length} rooms in the lobby`);

// Today's settled rounds, newest first.
const orders = await client.request('qznn/get_record_list', { page: 1, page_size: 10, day_range: 1 });
if (!orders.ok) throw new Error(`orders: ${orders.msg}`);
const order = orders.payload.RecordList[0];
if (!order) {
  console.log('no settled round today');
} else {
  console.log(`newest round: issue ${order.Issue} in room ${order.RoomID}, hand ${order.OpenNumber}, won ${order.WinAmount}`);
  const deals = await client.request('qznn/get_open_record_list', { room_id: order.RoomID, page: 1, page_size: 0, day_range: 1 });
  const deal = deals.ok ? deals.payload.OpenRecordList.find((r) => r.Issue === order.Issue) : undefined;
  if (!deal) console.log('its deal is not published yet: the operator publishes rounds after they are played');
  else if (!commitment) console.log(`its link is ${deal.Hash}; give the day's commitment to check it`);
  else {
    const round = { issue: deal.Issue, roomId: deal.RoomID, openTime: deal.OpenTime, hash: deal.Hash, hands: [deal.OpenNumber1, deal.OpenNumber2, deal.OpenNumber3, deal.OpenNumber4, deal.OpenNumber5] };
    const verdict = verifyRound(round, { commitment, ownHand: order.OpenNumber });
    for (const c of verdict.checks) console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.what}: ${c.detail}`);
    for (const n of verdict.notChecked) console.log(`not checked: ${n}`);
    console.log(verdict.ok ? 'every check held' : 'the round did NOT check out');
    process.exitCode = verdict.ok ? 0 : 1;
  }
}
client.close();
