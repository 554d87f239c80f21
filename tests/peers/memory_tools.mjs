// Drives the memory tools with the SDK client the way an AI client does and prints one JSON
// line with the parsed replies.
//   store:     tool list, a save holding secrets, a search, update / delete / restore, an
//              export, then two updates of one record sent at once
//   list:      the listing with deleted entries
//   degraded:  search, list, export and save against a store that could not be read
// Usage: node memory_tools.mjs <endpoint URL> <bearer token> <mode>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, mode] = process.argv.slice(2);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-memory-test', version: '1.0.0'});

// A tool's reply object; a failed call is reported with its text.
async function call(name, args) {
    const result = await client.callTool({name, arguments: args});
    const text = result?.content?.[0]?.text;
    if (result.isError) return {isError: true, text};
    return JSON.parse(text);
}

const KEY = [
    '-----BEGIN RSA PRIVATE KEY-----',
    'MIIEpAIBAAKCAQEAsecretKeyBodyLineOne',
    'secretKeyBodyLineTwo0123456789',
    '-----END RSA PRIVATE KEY-----',
].join('\n');

try {
    await client.connect(transport);
    if (mode === 'store') {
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
    } else if (mode === 'list') {
        out.list = await call('memory_list', {include_deleted: true});
    } else if (mode === 'degraded') {
        out.search = await call('memory_search', {query: 'x'});
        out.list = await call('memory_list', {});
        out.export = await call('memory_export', {});
        out.save = await call('memory_save', {title: 't', content: 'c'});
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
