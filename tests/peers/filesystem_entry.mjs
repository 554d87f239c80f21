// Starts server-filesystem over stdio on the folder named by FILESYSTEM_ROOT: the bridge
// starts its child with the entry script alone, so the folder comes from the environment.
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.argv.push(process.env.FILESYSTEM_ROOT);
await import(path.join(here, 'node_modules', '@modelcontextprotocol', 'server-filesystem', 'dist', 'index.js'));
