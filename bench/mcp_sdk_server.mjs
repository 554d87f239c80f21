// Reference MCP server for the end-to-end benchmark: the SDK's own McpServer behind its
// StreamableHTTPServerTransport on node's http module, stateful sessions, one trivial tool
// ("noop"). It answers on /mcp and prints "listening <port>" once it accepts connections.
// Usage: node mcp_sdk_server.mjs [--port N] [--token T] [--peers <tests/peers folder>]
import {randomUUID} from 'node:crypto';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const {values: opts} = parseArgs({
    options: {
        port: {type: 'string', default: '0'},
        token: {type: 'string', default: ''},
        peers: {type: 'string', default: path.join(here, '..', 'tests', 'peers')},
    },
});

// ES modules ignore NODE_PATH, so the pinned SDK is loaded through a require rooted at the
// peers folder; it resolves through the package's export map like any other consumer.
const sdk = createRequire(path.join(path.resolve(opts.peers), 'package.json'));
const {McpServer} = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const {StreamableHTTPServerTransport} = sdk('@modelcontextprotocol/sdk/server/streamableHttp.js');

const MCP_PATH = '/mcp';
const transports = new Map();

function make_server() {
    const server = new McpServer({name: 'sdk-reference', version: '1.0.0'});
    server.registerTool('noop', {description: 'Returns "ok".'}, async () => ({
        content: [{type: 'text', text: 'ok'}],
    }));
    return server;
}

function reply(res, status, message) {
    res.writeHead(status, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({jsonrpc: '2.0', error: {code: -32000, message}, id: null}));
}

async function handle(req, res) {
    if (new URL(req.url, 'http://localhost').pathname !== MCP_PATH) {
        return reply(res, 404, 'Not found');
    }
    // Same bearer check as the agent, so both sides do comparable work per request.
    if (opts.token && req.headers.authorization !== `Bearer ${opts.token}`) {
        return reply(res, 401, 'Unauthorized');
    }
    const session_id = req.headers['mcp-session-id'];
    let transport = session_id === undefined ? undefined : transports.get(session_id);
    if (session_id !== undefined && transport === undefined) {
        return reply(res, 404, 'Session not found');
    }
    if (transport === undefined) {
        if (req.method !== 'POST') {
            return reply(res, 400, 'No session');
        }
        const fresh = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: (id) => transports.set(id, fresh),
        });
        fresh.onclose = () => {
            if (fresh.sessionId !== undefined) transports.delete(fresh.sessionId);
        };
        await make_server().connect(fresh);
        await fresh.handleRequest(req, res);
        // A first request that was not an initialize leaves no session behind.
        if (fresh.sessionId === undefined) await fresh.close();
        return;
    }
    await transport.handleRequest(req, res);
}

const http_server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
        console.error(e);
        if (!res.headersSent) reply(res, 500, 'Internal error');
    });
});

http_server.listen(Number(opts.port), '127.0.0.1', () => {
    console.log(`listening ${http_server.address().port}`);
});

const stop = () => {
    for (const transport of transports.values()) transport.close().catch(() => {});
    http_server.close(() => process.exit(0));
    http_server.closeAllConnections();
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
