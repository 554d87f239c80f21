// A raw MCP-over-HTTP fake for replies the SDK server never sends. It answers initialize,
// the initialized notification and tools/list normally; the first path segment picks how it
// answers tools/call: "mismatch" (a response to another id), "errnull" ("error": null beside
// a result), "big" (16 MiB + 1 bytes), "exact" (a valid response of exactly 16 MiB), "sid"
// (initialize hands out a session id with a byte above 126), "silent" (DELETE is never
// answered). It records each request's headers; GET /seen answers them. Prints {"port": N}.
import http from 'node:http';

const CAP = 16 * 1024 * 1024;
const seen = [];

function send(res, status, body, headers = {}) {
    res.writeHead(status, {'content-type': 'application/json', ...headers});
    res.end(body);
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const mode = req.url.split('/')[1];
        if (req.method === 'GET' && mode === 'seen') return send(res, 200, JSON.stringify(seen));
        seen.push({method: req.method, url: req.url, headers: req.headers});
        if (req.method === 'DELETE') {
            if (mode === 'silent') return;  // never answered
            return send(res, 200, '');
        }
        const message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        const answer = (result) => JSON.stringify({jsonrpc: '2.0', id: message.id, result});
        if (message.method === 'initialize') {
            const sid = mode === 'sid' ? Buffer.from('caf\xe9', 'latin1').toString('latin1') : `s-${mode}`;
            return send(res, 200, answer({protocolVersion: '2025-03-26', capabilities: {tools: {}},
                serverInfo: {name: 'raw', version: '1'}}), {'mcp-session-id': sid});
        }
        if (message.id === undefined) return send(res, 202, '');
        if (message.method === 'tools/list') return send(res, 200, answer({tools: [{name: 'go'}]}));
        const ok = answer({content: [{type: 'text', text: 'fine'}]});
        switch (mode) {
            case 'mismatch':
                return send(res, 200, JSON.stringify({jsonrpc: '2.0', id: message.id + 1, result: {}}));
            case 'errnull':
                return send(res, 200, JSON.stringify({jsonrpc: '2.0', id: message.id, error: null, result: {}}));
            case 'big':
                return send(res, 200, Buffer.alloc(CAP + 1, ' '));
            case 'exact':
                return send(res, 200, ok + ' '.repeat(CAP - Buffer.byteLength(ok)));
            default:
                return send(res, 200, ok);
        }
    });
});
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({port: server.address().port})));
