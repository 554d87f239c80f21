// Times an SSH session against a local one through the terminal tools: terminal_execute of
// `true` in each (the remote bash marks its prompts with OSC 133 A, B and D first), and a
// large file cat in the SSH session until terminal_read reaches the end.
// Usage: node ssh_e2e_client.mjs --url URL --token T --peers DIR --calls N --target T --key K
//        --file PATH --bytes N
import {connectAgent, parseArgs, readBack, timeTrue} from './mcp_bench_client.mjs';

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
console.log(JSON.stringify({rate}));
await call('terminal_close', {session_id: id});
await client.close();
