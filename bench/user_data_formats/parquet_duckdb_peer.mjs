// The DuckDB side of parquet_duckdb_bench (DuckDB through @duckdb/node-api,
// threads=1). Each answer is one JSON line.
//   node parquet_duckdb_peer.mjs write <folder>
//     writes a 1,000,000-row table of eight column types (timestamp, int32,
//     int64, double, float with nulls, decimal, string, boolean) as
//     zstd.parquet, snappy.parquet and gzip.parquet in DuckDB's default row
//     groups; prints {"rows": 1000000}.
//   node parquet_duckdb_peer.mjs serve < requests
//     one warm DuckDB instance answering request lines in turn:
//       page <file> <offset> <limit>   one LIMIT/OFFSET page
//       whole <file> <limit> [parse]   the whole file as such pages, until a
//                                      page holds fewer than <limit> rows;
//                                      with "parse" each page's text is also
//                                      parsed (JSON.parse), as a page
//                                      receiving the rows does
//     each page's rows written as JSON text by DuckDB's own JSON writer and
//     read back into a string; prints {"ms": <milliseconds>, "bytes": <text
//     length>, "pages": <pages>} per request, the time not counting node's
//     start or opening DuckDB.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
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
} else if (mode === "serve") {
  const scratch = mkdtempSync(join(tmpdir(), "cz-duckdb-json-"));
  const out = join(scratch, "rows.json");
  // One page as JSON text read back; answers its text length and row count.
  const page = async (file, offset, limit, parse = false) => {
    const select = `SELECT * FROM read_parquet(${quoted(file)}) LIMIT ${Number(limit)} OFFSET ${Number(offset)}`;
    const copied = await duck.run(`COPY (${select}) TO ${quoted(out)} (FORMAT json, ARRAY true)`);
    const text = readFileSync(out, "utf8");
    const rows = Number(copied.rowsChanged);
    if (parse && JSON.parse(text).length !== rows) throw new Error("a page's text does not hold its rows");
    return { bytes: text.length, rows };
  };
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [request, file, ...numbers] = line.trim().split(" ");
    if (request === undefined || request === "") continue;
    const start = process.hrtime.bigint();
    let bytes = 0;
    let pages = 0;
    if (request === "page") {
      bytes = (await page(file, numbers[0], numbers[1])).bytes;
      pages = 1;
    } else if (request === "whole") {
      const limit = Number(numbers[0]);
      const parse = numbers[1] === "parse";
      for (let offset = 0; ; offset += limit) {
        const answer = await page(file, offset, limit, parse);
        bytes += answer.bytes;
        pages += 1;
        if (answer.rows < limit) break;
      }
    } else {
      console.error(`unknown request ${line}`);
      process.exit(2);
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(JSON.stringify({ ms, bytes, pages }));
  }
  rmSync(scratch, { recursive: true, force: true });
} else {
  console.error("usage: parquet_duckdb_peer.mjs write <folder> | serve < requests");
  process.exit(2);
}
