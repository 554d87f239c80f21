// A scripted HTTP server for tests: answers each request from a scenario file and records
// what it got. Prints "LISTENING <port>" once it listens on a free loopback port.
// Usage: node fake_http.mjs <scenario.json>
// The scenario (read again for every request) maps "METHOD /path?query" to an answer:
//   {"status": 200, "json": {...}}            a JSON body
//   {"status": 200, "text": "..."}            a text body
//   {"status": 200, "file": "/path"}          the bytes of a file
//   {"status": 200, "fill": 1000000}          that many "x" bytes
//   {"status": 302, "location": "/other"}     a redirect
// An answer with "delay_ms" is sent that long after the request has arrived whole (and been
// recorded).
// Unlisted requests get 404 {"success":false}. GET /__requests answers the recorded requests
// (method, url, authorization, content-type, body) as a JSON array.
import {createServer} from 'node:http';
import {readFileSync} from 'node:fs';

const scenarioPath = process.argv[2];
const recorded = [];

const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        if (req.method === 'GET' && req.url === '/__requests') {
            res.writeHead(200, {'content-type': 'application/json'});
            res.end(JSON.stringify(recorded));
            return;
        }
        recorded.push({
            method: req.method,
            url: req.url,
            authorization: req.headers['authorization'] ?? null,
            contentType: req.headers['content-type'] ?? null,
            body: Buffer.concat(chunks).toString('utf8'),
        });
        const scenario = JSON.parse(readFileSync(scenarioPath, 'utf8'));
        const answer = scenario[`${req.method} ${req.url}`];
        if (!answer) {
            res.writeHead(404, {'content-type': 'application/json'});
            res.end('{"success":false}');
            return;
        }
        const headers = {};
        let body = '';
        if (answer.location) headers['location'] = answer.location;
        if (answer.json !== undefined) {
            headers['content-type'] = 'application/json';
            body = JSON.stringify(answer.json);
        } else if (answer.text !== undefined) {
            body = answer.text;
        } else if (answer.file) {
            body = readFileSync(answer.file);
        } else if (answer.fill) {
            body = Buffer.alloc(answer.fill, 'x');
        }
        const send = () => {
            res.writeHead(answer.status ?? 200, headers);
            res.end(body);
        };
        if (answer.delay_ms) setTimeout(send, answer.delay_ms);
        else send();
    });
});
server.listen(0, '127.0.0.1', () => {
    console.log(`LISTENING ${server.address().port}`);
});
