// Times an SSH session against a local one through the terminal tools: terminal_execute of
// `true` in each (the remote bash marks its prompts with OSC 133 A, B and D first), a large
// file cat in the SSH session until terminal_read reaches the end, one terminal_write of
// 3.8 MB (about the most one MCP message carries) into `cat` on the remote terminal, which
// echoes it, and Ctrl+C during `yes` until terminal_execute of `true` answers again.
// Usage: node ssh_e2e_client.mjs --url URL --token T --peers DIR --calls N --target T --key K
//        --file PATH --bytes N --sink PATH
import {connectAgent, ms, parseArgs, readBack, timeTrue} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-ssh-bench');
const calls = Number(args.calls);

const local = await call('terminal_open', {kind: 'pty'});
const localTimes = await timeTrue(call, local, calls);
console.log(`local ${localTimes.text}`);
await call('terminal_close', {session_id: local});

const id = await call('terminal_open', {kind: 'ssh', target: args.target, key_path: args.key});
// D carries the last exit code, A opens the prompt, B closes it.
await call('terminal_write', {session_id: id, data:
    "PROMPT_COMMAND='printf \"\\033]133;D;%s\\007\\033]133;A\\007\" $?'; PS1='$ \\[\\033]133;B\\007\\]'\n"});
await new Promise((done) => setTimeout(done, 500));
const sshTimes = await timeTrue(call, id, calls);
console.log(`ssh   ${sshTimes.text}`);
console.log(`  ssh median - local median: ${(sshTimes.median - localTimes.median).toFixed(1)} ms (goal: within 50 ms)`);

const bytes = Number(args.bytes);
const cat = await readBack(call, id, `cat ${args.file}`);
const rate = bytes / 1e6 / (cat.tAll / 1000);
console.log(`ssh cat of ${(bytes / 1e6).toFixed(0)} MB (${cat.produced} bytes through the terminal): execute ${cat.tExec.toFixed(0)} ms ` +
    `(${cat.reason}), to the end of terminal_read ${cat.tAll.toFixed(0)} ms: ${rate.toFixed(1)} MB/s of file`);

const lines = [];
for (let i = 0; lines.length * 64 < 3_800_000; ++i) lines.push(String(i).padEnd(63, 'abcdefghij'[i % 10]) + '\n');
const data = lines.join('');
await call('terminal_write', {session_id: id, data: `cat > ${args.sink}\n`});
await new Promise((done) => setTimeout(done, 500));
let t0 = process.hrtime.bigint();
await call('terminal_write', {session_id: id, data});
const writeMs = ms(t0);
await call('terminal_write', {session_id: id, data: '\u0004'});
const size = await call('terminal_execute', {session_id: id, command: `wc -c < ${args.sink}`});
console.log(`ssh terminal_write of ${data.length} bytes into cat: ${writeMs.toFixed(0)} ms; ` +
    `wc -c of the file: ${JSON.stringify(size.text.trim())}`);

await call('terminal_write', {session_id: id, data: 'yes\n'});
await new Promise((done) => setTimeout(done, 1000));
t0 = process.hrtime.bigint();
await call('terminal_write', {session_id: id, data: '\u0003'});
const after = await call('terminal_execute', {session_id: id, command: 'true'});
console.log(`ssh Ctrl+C during yes: terminal_execute of true answered ${ms(t0).toFixed(0)} ms after it ` +
    `(${after.wait_reason})`);
console.log(JSON.stringify({rate}));
await call('terminal_close', {session_id: id});
await client.close();
