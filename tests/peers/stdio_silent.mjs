// A stdio MCP server that completes the handshake and lists one tool, then never answers
// again: the bridge's bounded stdio requests are tested against it.
import readline from 'node:readline';

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
readline.createInterface({input: process.stdin}).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.method === 'initialize') {
        send({jsonrpc: '2.0', id: message.id, result: {
            protocolVersion: message.params.protocolVersion, capabilities: {tools: {}},
            serverInfo: {name: 'silent', version: '1'},
        }});
    } else if (message.method === 'tools/list' && !process.env.SILENT_LISTED) {
        process.env.SILENT_LISTED = '1';
        send({jsonrpc: '2.0', id: message.id, result: {tools: [{name: 'wait', inputSchema: {type: 'object'}}]}});
    }
});
