// Writes Parquet test files with parquet-wasm (the Rust arrow/parquet writer),
// an implementation independent of the reader under test, and the source rows
// they hold. Usage: node write_parquet_fixtures.mjs <node_modules dir> <out dir>
// Files: one per codec x page version x dictionary on/off, and one per
// encoding variant; "expected.json" holds the rows as the reader's cells.
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modules, out] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${modules}/${path}`).href);
const arrow = await load("apache-arrow/Arrow.node.mjs");
const wasm = await load("parquet-wasm/node/parquet_wasm.js");

const rows = 2500;
const time = [], close = [], symbol = [], volume = [], flag = [], f32 = [];
for (let i = 0; i < rows; i++) {
  time.push(BigInt(1700000000 + i * 60));
  close.push(i % 7 === 3 ? null : 100.25 + (i % 11) * 0.5);
  symbol.push(i % 5 === 4 ? null : `S${i % 3}-${"x".repeat(i % 4)}`);
  volume.push(((i * 7919) % 100000) - 50000);
  flag.push(i % 3 === 0);
  f32.push(Math.fround(i / 8 - 100.3));
}
const table = new arrow.Table({
  time: arrow.vectorFromArray(time, new arrow.Int64()),
  close: arrow.vectorFromArray(close, new arrow.Float64()),
  symbol: arrow.vectorFromArray(symbol, new arrow.Utf8()),
  volume: arrow.vectorFromArray(volume, new arrow.Int32()),
  flag: arrow.vectorFromArray(flag, new arrow.Bool()),
  f32: arrow.vectorFromArray(f32, new arrow.Float32()),
});
const ipc = arrow.tableToIPC(table, "stream");

const write = (name, configure) => {
  let builder = new wasm.WriterPropertiesBuilder().setMaxRowGroupSize(1000).setDataPageSizeLimit(2048);
  builder = configure(builder);
  const bytes = wasm.writeParquet(wasm.Table.fromIPCStream(ipc), builder.build());
  writeFileSync(`${out}/${name}.parquet`, bytes);
};

const codecs = { none: wasm.Compression.UNCOMPRESSED, snappy: wasm.Compression.SNAPPY, gzip: wasm.Compression.GZIP,
  brotli: wasm.Compression.BROTLI, zstd: wasm.Compression.ZSTD, lz4raw: wasm.Compression.LZ4_RAW };
for (const [codecName, codec] of Object.entries(codecs)) {
  for (const [versionName, version] of [["v1", wasm.WriterVersion.V1], ["v2", wasm.WriterVersion.V2]]) {
    for (const dictionary of [true, false]) {
      write(`${codecName}-${versionName}-${dictionary ? "dict" : "plain"}`, (b) =>
        b.setCompression(codec).setWriterVersion(version).setDictionaryEnabled(dictionary));
    }
  }
}
const E = wasm.Encoding;
write("delta-v2", (b) => b.setWriterVersion(wasm.WriterVersion.V2).setDictionaryEnabled(false)
  .setColumnEncoding("time", E.DELTA_BINARY_PACKED).setColumnEncoding("volume", E.DELTA_BINARY_PACKED)
  .setColumnEncoding("symbol", E.DELTA_BYTE_ARRAY).setColumnEncoding("close", E.BYTE_STREAM_SPLIT)
  .setColumnEncoding("f32", E.BYTE_STREAM_SPLIT).setColumnEncoding("flag", E.RLE));
write("delta-length-v1", (b) => b.setCompression(wasm.Compression.ZSTD).setDictionaryEnabled(false)
  .setColumnEncoding("symbol", E.DELTA_LENGTH_BYTE_ARRAY).setColumnEncoding("time", E.DELTA_BINARY_PACKED));

const expected = [];
for (let i = 0; i < rows; i++) {
  expected.push([Number(time[i]), close[i], symbol[i], volume[i], flag[i], f32[i]]);
}
writeFileSync(`${out}/expected.json`, JSON.stringify(expected));
