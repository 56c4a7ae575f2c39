// The DuckDB side of parquet_duckdb_bench (DuckDB through @duckdb/node-api,
// threads=1). Each mode prints one JSON line.
//   node parquet_duckdb_peer.mjs write <folder>
//     writes a 1,000,000-row table of eight column types (timestamp, int32,
//     int64, double, float with nulls, decimal, string, boolean) as
//     zstd.parquet, snappy.parquet and gzip.parquet in DuckDB's default row
//     groups; prints {"rows": 1000000}.
//   node parquet_duckdb_peer.mjs page <file> <offset> <limit>
//   node parquet_duckdb_peer.mjs whole <file>
//     the rows (LIMIT/OFFSET, or the whole file) as JSON text by DuckDB's own
//     JSON writer, read into a string; prints {"ms": <milliseconds>, "bytes":
//     <text length>}, the time not counting node's start or opening DuckDB.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DuckDBInstance } from "@duckdb/node-api";

const [mode, ...args] = process.argv.slice(2);
const duck = await (await DuckDBInstance.create(":memory:", { threads: "1" })).connect();
const quoted = (path) => `'${path.replaceAll("'", "''")}'`;

if (mode === "write") {
  const [folder] = args;
  await duck.run(`CREATE TABLE bars AS SELECT
      TIMESTAMP '2020-01-01' + INTERVAL (i) MINUTE AS time,
      (i % 100000)::INTEGER AS trades,
      (i * 37)::BIGINT AS volume,
      (100 + (i % 1000) * 0.01)::DOUBLE AS close,
      CASE WHEN i % 17 = 0 THEN NULL ELSE ((i % 5000) / 7.0)::FLOAT END AS ratio,
      ((i % 100000) / 100.0)::DECIMAL(12, 2) AS price,
      'SYM' || (i % 50) AS symbol,
      i % 3 = 0 AS active
    FROM range(1000000) t(i)`);
  for (const codec of ["zstd", "snappy", "gzip"]) {
    await duck.run(`COPY bars TO ${quoted(join(folder, `${codec}.parquet`))} (FORMAT parquet, COMPRESSION ${codec})`);
  }
  console.log(JSON.stringify({ rows: 1000000 }));
} else if (mode === "page" || mode === "whole") {
  const [file, offset, limit] = args;
  const select =
    mode === "page"
      ? `SELECT * FROM read_parquet(${quoted(file)}) LIMIT ${Number(limit)} OFFSET ${Number(offset)}`
      : `SELECT * FROM read_parquet(${quoted(file)})`;
  const scratch = mkdtempSync(join(tmpdir(), "cz-duckdb-json-"));
  const out = join(scratch, "rows.json");
  const start = process.hrtime.bigint();
  await duck.run(`COPY (${select}) TO ${quoted(out)} (FORMAT json, ARRAY true)`);
  const text = readFileSync(out, "utf8");
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  rmSync(scratch, { recursive: true, force: true });
  console.log(JSON.stringify({ ms, bytes: text.length }));
} else {
  console.error("usage: parquet_duckdb_peer.mjs write <folder> | page <file> <offset> <limit> | whole <file>");
  process.exit(2);
}
