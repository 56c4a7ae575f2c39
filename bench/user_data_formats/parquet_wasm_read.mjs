// Reads one page of a Parquet file with parquet-wasm, as the side-by-side
// figure for the native reader. Usage:
//   node parquet_wasm_read.mjs <node_modules dir> <file> <offset> <limit> <iterations>
// Prints the mean milliseconds per read (file read from disk + readParquet
// with offset and limit + the Arrow IPC bytes of the result).
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modules, file, offset, limit, iterations] = process.argv.slice(2);
const wasm = await import(pathToFileURL(`${modules}/parquet-wasm/node/parquet_wasm.js`).href);
const start = process.hrtime.bigint();
for (let i = 0; i < Number(iterations); i++) {
  const bytes = new Uint8Array(readFileSync(file));
  const table = wasm.readParquet(bytes, { offset: Number(offset), limit: Number(limit) });
  const ipc = table.intoIPCStream();
  if (ipc.length === 0) throw new Error("empty result");
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
console.log(JSON.stringify({ ms: elapsed / Number(iterations) }));
