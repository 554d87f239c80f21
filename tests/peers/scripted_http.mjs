// A small HTTP server with scripted answers for the monitor's HTTP probes. Listens on a free
// port of 127.0.0.1 (and of ::1 when the machine has it) and prints one JSON line with the
// ports, then serves until it is killed:
//   /       200 "OK"              /lower  200 "ok"
//   /moved  301 to /              /auth   401
//   /499    499                   /fail   500 "OK"
//   /busy   503 "OK, but busy"    /big    200, 300,000 bytes, "NEEDLE" only past byte 262,144
//   /hang   never answers
// Usage: node scripted_http.mjs
import http from 'node:http';

const BIG_SIZE = 300000;
const NEEDLE_AT = 270000;

function big() {
    const body = Buffer.alloc(BIG_SIZE, 'x');
    body.write('NEEDLE', NEEDLE_AT);
    return body;
}

const routes = {
    '/': [200, 'OK'],
    '/lower': [200, 'ok'],
    '/moved': [301, 'moved', {Location: '/'}],
    '/auth': [401, 'credentials, please'],
    '/499': [499, 'client closed'],
    '/fail': [500, 'OK'],
    '/busy': [503, 'OK, but busy'],
};

function handle(req, res) {
    if (req.url === '/hang') return; // the socket stays open and silent
    if (req.url === '/big') {
        res.writeHead(200, {'Content-Type': 'text/plain'});
        res.end(big());
        return;
    }
    const [status, body, headers] = routes[req.url] ?? [404, 'no such page'];
    res.writeHead(status, {'Content-Type': 'text/plain', ...(headers ?? {})});
    res.end(body);
}

function listen(host) {
    return new Promise((resolve) => {
        const server = http.createServer(handle);
        server.once('error', () => resolve(null));
        server.listen(0, host, () => resolve(server.address().port));
    });
}

const port = await listen('127.0.0.1');
const port6 = await listen('::1');
console.log(JSON.stringify({port, port6}));
