// The streamable-HTTP MCP server the bridge tests join: the SDK's McpServer behind its
// StreamableHTTPServerTransport, stateful sessions, event-stream replies. Tools: echo (a log
// notification goes out before the answer), browser_click (answers isError), structured,
// browser_navigate (reports the page URL), browser_take_screenshot (names a ".playwright-mcp"
// file it wrote into --shot-dir), and with --tabs a scripted browser_tabs: each "list" answers
// the next text of the JSON array (the last one repeats), each "select" is noted. POST /expire
// forgets every session, so the next request with an old session id gets 404 ("Session not
// found"), or with --unknown-session 400 the 400 "No valid session ID provided" that many SDK
// servers answer; POST /seen answers the noted selections. --port N listens on that port (a
// restart on the port of an earlier run), else on a free one. --cdp-listen N also accepts bare
// TCP connections on 127.0.0.1:N. Prints {"port": N} once it listens.
// Usage: node bridge_http_server.mjs [--shot-dir <folder>] [--tabs '<JSON>'] [--port N]
//        [--unknown-session 404|400] [--cdp-listen N]
import {randomUUID} from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {parseArgs} from 'node:util';
import {McpServer} from '@modelcontextprotocol/sdk/server/mcp.js';
import {StreamableHTTPServerTransport} from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {z} from 'zod';

const {values: opts} = parseArgs({
    options: {
        'shot-dir': {type: 'string', default: ''},
        tabs: {type: 'string', default: ''},
        'cdp-listen': {type: 'string', default: ''},
        port: {type: 'string', default: '0'},
        'unknown-session': {type: 'string', default: '404'},
    },
});
const tab_lists = opts.tabs ? JSON.parse(opts.tabs) : null;
let tab_list_calls = 0;
const selected = [];
// The smallest valid PNG: one transparent pixel.
const PNG = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
    'base64');

const transports = new Map();
let initializeCount = 0;

const text = (t) => ({content: [{type: 'text', text: t}]});

function make_server() {
    const server = new McpServer({name: 'bridge-peer', version: '2.0.0'}, {capabilities: {logging: {}}});
    server.registerTool('echo', {description: 'Echoes the message.', inputSchema: {message: z.string()}},
        async ({message}, extra) => {
            await extra.sendNotification({method: 'notifications/message', params: {level: 'info', data: 'echoing'}});
            return text(`Echo: ${message}`);
        });
    server.registerTool('browser_click', {description: 'Always fails.'}, async () => ({
        ...text('element not found'), isError: true,
    }));
    server.registerTool('structured', {description: 'Structured answer.'}, async () => ({
        ...text('{"answer":42}'), structuredContent: {answer: 42},
    }));
    server.registerTool('browser_navigate', {description: 'Navigates.', inputSchema: {url: z.string()}},
        async ({url}) => text(`### Page\n- Page URL: ${url}\n- Page Title: t`));
    server.registerTool('browser_take_screenshot', {description: 'Screenshot.'}, async () => {
        const folder = path.join(opts['shot-dir'], '.playwright-mcp');
        fs.mkdirSync(folder, {recursive: true});
        fs.writeFileSync(path.join(folder, 'page-1.png'), PNG);
        return text(`Took the screenshot.\n[Screenshot](${path.join(folder, 'page-1.png')})`);
    });
    if (tab_lists) {
        server.registerTool('browser_tabs', {
            description: 'Lists or selects tabs.',
            inputSchema: {action: z.string(), index: z.number().optional()},
        }, async ({action, index}) => {
            if (action === 'select') {
                selected.push(index);
                return text(`Selected tab ${index}`);
            }
            const list = tab_lists[Math.min(tab_list_calls++, tab_lists.length - 1)];
            return text(list);
        });
    }
    return server;
}

function reply(res, status, message) {
    res.writeHead(status, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({jsonrpc: '2.0', error: {code: -32001, message}, id: null}));
}

async function handle(req, res) {
    const pathname = new URL(req.url, 'http://localhost').pathname;
    if (pathname === '/expire') {
        transports.clear();
        res.writeHead(200, {'Content-Type': 'application/json'});
        return res.end(JSON.stringify({expired: true, initializeCount}));
    }
    if (pathname === '/seen') {
        res.writeHead(200, {'Content-Type': 'application/json'});
        return res.end(JSON.stringify({selected, tab_list_calls}));
    }
    if (pathname !== '/mcp') return reply(res, 404, 'Not found');
    const session_id = req.headers['mcp-session-id'];
    let transport = session_id === undefined ? undefined : transports.get(session_id);
    if (session_id !== undefined && transport === undefined) {
        if (opts['unknown-session'] === '400') return reply(res, 400, 'Bad Request: No valid session ID provided');
        return reply(res, 404, 'Session not found');
    }
    if (transport === undefined) {
        if (req.method !== 'POST') return reply(res, 400, 'No session');
        initializeCount++;
        const fresh = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: (id) => transports.set(id, fresh),
        });
        await make_server().connect(fresh);
        await fresh.handleRequest(req, res);
        return;
    }
    await transport.handleRequest(req, res);
}

const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
        console.error(e);
        if (!res.headersSent) reply(res, 500, 'Internal error');
    });
});
const start = () =>
    server.listen(Number(opts.port), '127.0.0.1', () => console.log(JSON.stringify({port: server.address().port})));
if (opts['cdp-listen']) {
    net.createServer((socket) => socket.destroy()).listen(Number(opts['cdp-listen']), '127.0.0.1', start);
} else {
    start();
}
