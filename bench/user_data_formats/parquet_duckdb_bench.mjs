// Parquet pages through user_data_execute beside DuckDB on the same files.
//
//   npm ci && node parquet_duckdb_bench.mjs <path to cz-invoke> [rounds]
//
// DuckDB (threads=1) writes a 1,000,000-row table of eight column types
// (timestamp, int32, int64, double, float with nulls, decimal, string,
// boolean) into a temporary folder as zstd, snappy and gzip Parquet files in
// its default row groups. Ours: cz-invoke picks that folder and answers
// user_data_begin + user_data_execute for "parquet" requests; the time runs
// from sending the begin line to receiving the execute reply's text. DuckDB:
// the same page as LIMIT/OFFSET, its rows turned into JSON text
// (getRowsJson + JSON.stringify); the whole file as one scan to JSON text.
// Each round runs every case for both sides, alternating which goes first;
// the figures are medians over the rounds.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DuckDBInstance } from "@duckdb/node-api";

const [czInvoke, roundsText = "5"] = process.argv.slice(2);
if (!czInvoke) {
  console.error("usage: node parquet_duckdb_bench.mjs <cz-invoke> [rounds]");
  process.exit(2);
}
const rounds = Number(roundsText);
const kRows = 1_000_000;
const kPage = 12_000;

const tree = mkdtempSync(join(tmpdir(), "cz-parquet-bench-"));
const data = join(tree, "data");
mkdirSync(data);
process.on("exit", () => rmSync(tree, { recursive: true, force: true }));

const duck = await (await DuckDBInstance.create(":memory:", { threads: "1" })).connect();
const codecs = ["zstd", "snappy", "gzip"];
await duck.run(`CREATE TABLE bars AS SELECT
    TIMESTAMP '2020-01-01' + INTERVAL (i) MINUTE AS time,
    (i % 100000)::INTEGER AS trades,
    (i * 37)::BIGINT AS volume,
    (100 + (i % 1000) * 0.01)::DOUBLE AS close,
    CASE WHEN i % 17 = 0 THEN NULL ELSE ((i % 5000) / 7.0)::FLOAT END AS ratio,
    ((i % 100000) / 100.0)::DECIMAL(12, 2) AS price,
    'SYM' || (i % 50) AS symbol,
    i % 3 = 0 AS active
  FROM range(${kRows}) t(i)`);
for (const codec of codecs) {
  await duck.run(`COPY bars TO '${join(data, `${codec}.parquet`)}' (FORMAT parquet, COMPRESSION ${codec})`);
}

// cz-invoke with one answer per line; answers are matched by id.
const child = spawn(czInvoke, [], {
  stdio: ["pipe", "pipe", "inherit"],
  env: {
    ...process.env,
    CORVANE_WORKSPACE_ROOT: join(tree, "root"),
    CORVANE_TEST_PICK_DIR: data,
    APPDATA: join(tree, "appdata"),
  },
});
const waiting = new Map();
let pending = [];
child.stdout.on("data", (chunk) => {
  let at = chunk.indexOf(10);
  while (at >= 0) {
    pending.push(chunk.subarray(0, at));
    const line = Buffer.concat(pending).toString("utf8");
    pending = [];
    const id = Number(/^\{"id":(\d+)/.exec(line)?.[1] ?? /"id":(\d+)\}$/.exec(line)?.[1]);
    waiting.get(id)?.(line);
    waiting.delete(id);
    chunk = chunk.subarray(at + 1);
    at = chunk.indexOf(10);
  }
  if (chunk.length > 0) pending.push(chunk);
});
let nextId = 1;
function call(cmd, args) {
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
  });
}

const picked = JSON.parse(await call("user_data_pick", {}));
if (!picked.ok) throw new Error(`pick failed: ${JSON.stringify(picked)}`);
const source = { sourceId: picked.value.id, revision: picked.value.revision };

// One page through user_data_begin + user_data_execute: the reply's text.
async function ourPage(file, offset) {
  const begun = JSON.parse(
    await call("user_data_begin", {
      input: { ...source, request: { operation: "parquet", path: file, offset, limit: kPage } },
    }),
  );
  if (!begun.ok) throw new Error(`begin failed: ${JSON.stringify(begun)}`);
  const reply = await call("user_data_execute", { requestId: begun.value });
  if (!reply.includes('"ok":true')) throw new Error(`execute failed: ${reply.slice(0, 200)}`);
  return reply;
}

// DuckDB's own JSON writer, into a file of the temporary folder.
const jsonOut = join(tree, "duckdb.json");
async function duckJson(sql) {
  await duck.run(`COPY (${sql}) TO '${jsonOut}' (FORMAT json, ARRAY true)`);
  return readFileSync(jsonOut, "utf8");
}

async function timed(work) {
  const start = process.hrtime.bigint();
  const text = await work();
  if (text.length === 0) throw new Error("empty result");
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const cases = [
  { name: "12,000-row page, zstd, offset 0", file: "zstd.parquet", offset: 0 },
  { name: "12,000-row page, zstd, offset 500,000", file: "zstd.parquet", offset: 500_000 },
  { name: "12,000-row page, snappy, offset 0", file: "snappy.parquet", offset: 0 },
  { name: "12,000-row page, gzip, offset 0", file: "gzip.parquet", offset: 0 },
].map((c) => ({
  ...c,
  goal: 1.5,
  ours: () => ourPage(c.file, c.offset),
  peer: () => duckJson(`SELECT * FROM read_parquet('${join(data, c.file)}') LIMIT ${kPage} OFFSET ${c.offset}`),
}));
let requests = 0;
cases.push({
  name: "whole 1,000,000-row file, zstd, in 12,000-row pages",
  goal: 2,
  ours: async () => {
    let offset = 0;
    let total = 0;
    requests = 0;
    for (;;) {
      const reply = await ourPage("zstd.parquet", offset);
      ++requests;
      total += reply.length;
      const next = /"nextOffset":(\d+)/.exec(reply);
      if (!next) return "x".repeat(total > 0 ? 1 : 0);
      offset = Number(next[1]);
    }
  },
  peer: () => duckJson(`SELECT * FROM read_parquet('${join(data, "zstd.parquet")}')`),
});

const times = cases.map(() => ({ ours: [], peer: [] }));
for (let round = 0; round < rounds; ++round) {
  for (const [i, c] of cases.entries()) {
    const order = round % 2 === 0 ? ["ours", "peer"] : ["peer", "ours"];
    for (const side of order) times[i][side].push(await timed(c[side]));
  }
}
child.stdin.end();

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const pad = (text, width) => String(text).padEnd(width);
console.log(`Parquet through user_data_execute beside DuckDB (threads=1), median of ${rounds} alternating rounds`);
console.log(`${pad("case", 56)}${pad("ours ms", 12)}${pad("DuckDB ms", 12)}${pad("ratio", 9)}goal`);
for (const [i, c] of cases.entries()) {
  const ours = median(times[i].ours);
  const peer = median(times[i].peer);
  const ratio = ours / peer;
  console.log(
    `${pad(c.name, 56)}${pad(ours.toFixed(1), 12)}${pad(peer.toFixed(1), 12)}${pad(ratio.toFixed(2) + "x", 9)}` +
      `<= ${c.goal}x ${ratio <= c.goal ? "met" : "NOT met"}`,
  );
}
console.log(`(the whole file took ${requests} requests)`);
