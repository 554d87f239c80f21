// Drives the memory tools with the SDK client the way an AI client does and prints one JSON
// line with the parsed replies.
//   store:     tool list, a save holding secrets, a search, update / delete / restore, an
//              export, then two updates of one record sent at once
//   list:      the listing with deleted entries
//   degraded:  search, list, export and save against a store that could not be read
//   deep:      a save whose content is a JSON document nested 200 levels deep, then an export
//   strings:   a save whose JSON content holds credential lines inside string values, one at
//              the top and others 50 levels down, then an export
//   quoted:    a plain-text save with quoted keys (one line of it a JSON object) and a save
//              whose JSON content holds a JSON document in a string, then an export
// Usage: node memory_tools.mjs <endpoint URL> <bearer token> <mode>
import {runToolClient} from './tool_client.mjs';

const [url, token, mode] = process.argv.slice(2);

const KEY = [
    '-----BEGIN RSA PRIVATE KEY-----',
    'MIIEpAIBAAKCAQEAsecretKeyBodyLineOne',
    'secretKeyBodyLineTwo0123456789',
    '-----END RSA PRIVATE KEY-----',
].join('\n');

async function store(client, call, out) {
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.save = await call('memory_save', {
        title: 'Deploy notes',
        content: `How to deploy to staging.\npassword=hunter2-secret\n${KEY}\n` +
            'token ghp_abcdefghijklmnopqrstuvwxyz0123\nDone.',
        tags: ['staging', 'ops'],
    });
    const id = out.save.id;
    out.search = await call('memory_search', {query: 'deploy STAGING'});
    out.miss = await call('memory_search', {query: 'deploy production'});
    out.update = await call('memory_update', {id, title: 'Deploy notes (checked)'});
    out.delete = await call('memory_delete', {id});
    out.hidden = await call('memory_list', {});
    out.restore = await call('memory_update', {id, deleted: false});
    out.export = await call('memory_export', {});
    out.both = await Promise.all([
        call('memory_update', {id, title: 'Concurrent title'}),
        call('memory_update', {id, tags: ['first', 'second']}),
    ]);
    out.list = await call('memory_list', {});
}

async function list(client, call, out) {
    out.list = await call('memory_list', {include_deleted: true});
}

async function degraded(client, call, out) {
    out.search = await call('memory_search', {query: 'x'});
    out.list = await call('memory_list', {});
    out.export = await call('memory_export', {});
    out.save = await call('memory_save', {title: 't', content: 'c'});
}

async function deep(client, call, out) {
    const content = '['.repeat(200) + '{"user":"bob","password":"hunter2"}' + ']'.repeat(200);
    out.save = await call('memory_save', {title: 'nested', content});
    out.export = await call('memory_export', {});
}

async function strings(client, call, out) {
    const inner = '{"note":"Authorization: Bearer tokB2secret0123","env":"A=1\\nDB_PASSWORD=pwB2secret\\n"}';
    const content = '{"cfg":"password=hunterB2","nested":' + '['.repeat(50) + inner + ']'.repeat(50) + '}';
    out.save = await call('memory_save', {title: 'json strings', content});
    out.export = await call('memory_export', {});
}

async function quoted(client, call, out) {
    const text = 'note {"password":"hunterZ1"} end\n' +
        '{"user":"bob","api_key":"keyZ1secret","n":1}\n' +
        "py {'api_key': 'pyZ1secret'}";
    out.text = await call('memory_save', {title: 'quoted text', content: text});
    const json = JSON.stringify({cfg: JSON.stringify({password: 'jsonZ1secret', user: 'bob'}), n: 1});
    out.json = await call('memory_save', {title: 'quoted json', content: json});
    out.export = await call('memory_export', {});
}

await runToolClient(url, token, 'tarnwick-memory-test',
    {store, list, degraded, deep, strings, quoted}[mode]);
