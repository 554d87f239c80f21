// Connects to an MCP endpoint with the SDK client and prints one JSON line: the server's
// identity, the protocol revision agreed on and the tool names, or the error the connection
// met. The optional third argument names the installed SDK package to use (for example
// "sdk117", the pinned 1.17 release, which speaks an earlier revision).
// Usage: node mcp_identity.mjs <endpoint URL> <bearer token> [SDK package]

const [url, token, sdk = '@modelcontextprotocol/sdk'] = process.argv.slice(2);
const {Client} = await import(`${sdk}/client/index.js`);
const {StreamableHTTPClientTransport} = await import(`${sdk}/client/streamableHttp.js`);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 20000);
try {
    const transport = new StreamableHTTPClientTransport(new URL(url), {
        requestInit: {headers: {Authorization: `Bearer ${token}`}},
    });
    const client = new Client({name: 'tarnwick-identity', version: '1.0.0'});
    await client.connect(transport);
    out.protocolVersion = transport.protocolVersion;
    out.serverVersion = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.error = String(e?.message ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
