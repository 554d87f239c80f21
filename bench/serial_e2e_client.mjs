// Times a serial session through the terminal tools: opens <dir>/A as a serial session, has
// `cat` write the file into the device's end <dir>/B, and follows terminal_read until all its
// bytes have arrived.
// Usage: node serial_e2e_client.mjs --url URL --token T --peers DIR --dir D --file PATH --bytes N
import {spawn} from 'node:child_process';
import {connectAgent, ms, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-serial-bench');
const bytes = Number(args.bytes);

const id = await call('terminal_open', {kind: 'serial', target: `${args.dir}/A?baud=115200`});
const start = (await call('terminal_read', {session_id: id})).end;
const t0 = process.hrtime.bigint();
const writer = spawn('sh', ['-c', 'cat "$0" > "$1"', args.file, `${args.dir}/B`], {stdio: 'inherit'});
let offset = start;
while (offset - start < bytes) {
    const r = await call('terminal_read', {session_id: id, offset});
    if (r.end === offset) await new Promise((done) => setTimeout(done, 2));
    offset = r.end;
}
const tAll = ms(t0);
const rate = bytes / 1e6 / (tAll / 1000);
console.log(`serial session: ${(bytes / 1e6).toFixed(0)} MB written into B reached terminal_read in ${tAll.toFixed(0)} ms: ${rate.toFixed(1)} MB/s`);
console.log(JSON.stringify({rate}));
await new Promise((done) => (writer.exitCode !== null ? done() : writer.on('exit', done)));
await call('terminal_close', {session_id: id});
await client.close();
