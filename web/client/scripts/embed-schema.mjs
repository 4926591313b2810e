// Writes src/schema.ts from the server's proto/game.proto, so the package carries the schema it
// decodes with and needs no file of the repository at run time.
//   node scripts/embed-schema.mjs          rewrite src/schema.ts
//   node scripts/embed-schema.mjs --check  exit 1 when src/schema.ts differs from proto/game.proto
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const protoFile = path.join(here, '..', '..', '..', 'proto', 'game.proto');
const outFile = path.join(here, '..', 'src', 'schema.ts');

const text = fs.readFileSync(protoFile, 'utf8');
const wanted = `// Written by scripts/embed-schema.mjs from proto/game.proto: run \`npm run schema\` after a change there.\nexport const kGameProto = ${JSON.stringify(text)};\n`;

if (process.argv.includes('--check')) {
  const have = fs.existsSync(outFile) ? fs.readFileSync(outFile, 'utf8') : '';
  if (have !== wanted) {
    console.error('embed-schema: src/schema.ts is not proto/game.proto as it stands: run `npm run schema` in web/client');
    process.exit(1);
  }
} else {
  fs.writeFileSync(outFile, wanted);
}
