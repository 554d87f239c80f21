// A local release site and npm registry for the update tests, on a free loopback port. What it
// serves comes from <folder>/routes.json, read at every request: {"<path>": {"status": 200,
// "json": value} | {"file": "<name in folder>"} | {"text": "..."}}; any other path is a 404
// page. Each request's path is appended to <folder>/requests.log. Prints {"port": N} once
// listening.
// Usage: node release_site.mjs <folder>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const folder = process.argv[2];

function routes() {
    try {
        return JSON.parse(fs.readFileSync(path.join(folder, 'routes.json'), 'utf8'));
    } catch {
        return {};
    }
}

const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    fs.appendFileSync(path.join(folder, 'requests.log'), url.pathname + '\n');
    const route = routes()[url.pathname];
    if (!route) {
        res.writeHead(404, {'content-type': 'text/html'});
        res.end('<html><body>not found</body></html>');
        return;
    }
    const status = route.status ?? 200;
    if (route.file !== undefined) {
        const body = fs.readFileSync(path.join(folder, route.file));
        res.writeHead(status, {'content-type': 'application/octet-stream', 'content-length': body.length});
        res.end(body);
    } else if (route.json !== undefined) {
        res.writeHead(status, {'content-type': 'application/json'});
        res.end(JSON.stringify(route.json));
    } else {
        res.writeHead(status, {'content-type': 'text/plain'});
        res.end(route.text ?? '');
    }
});
server.listen(0, '127.0.0.1', () => {
    console.log(JSON.stringify({port: server.address().port}));
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
