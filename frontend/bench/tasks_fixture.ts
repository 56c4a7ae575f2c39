// The benchmark's task (SMA, RSI, ATR and drawdown over each window) and its
// synthetic bars; shared by the packaged-worker page and the V8 floor.

export const BENCH_BARS = 12_000;
export const BENCH_SYMBOLS = 10;

export const BENCH_TASK = `defineTask({
  formatVersion: 1, apiVersion: 1, id: "bench.indicators", version: 1, name: "Bench",
  history: [{ id: "daily", resolution: "1D", adjustment: "none", count: ${BENCH_BARS} }],
  outputs: [{ id: "table", type: "table", title: "Indicators", columns: [
    { id: "symbol", title: "Symbol", type: "symbol" },
    { id: "sma", title: "SMA 20", type: "number" },
    { id: "rsi", title: "RSI 14", type: "number" },
    { id: "atr", title: "ATR 14", type: "number" },
    { id: "drawdown", title: "Max drawdown %", type: "number" }
  ] }],
  create() {
    return {
      onSymbol(batch) {
        const rows = batch.history.daily.rows;
        const n = rows.length;
        let sum = 0, sma = 0, gain = 0, loss = 0, tr = 0, atr = 0, rsi = 50, peak = -Infinity, drawdown = 0;
        for (let i = 0; i < n; i++) {
          const bar = rows[i];
          sum += bar.close;
          if (i >= 20) sum -= rows[i - 20].close;
          if (i >= 19) sma = sum / 20;
          if (i > 0) {
            const change = bar.close - rows[i - 1].close;
            const up = change > 0 ? change : 0, down = change < 0 ? -change : 0;
            const range = Math.max(bar.high - bar.low, Math.abs(bar.high - rows[i - 1].close), Math.abs(bar.low - rows[i - 1].close));
            if (i <= 14) { gain += up / 14; loss += down / 14; tr += range / 14; }
            else { gain = (gain * 13 + up) / 14; loss = (loss * 13 + down) / 14; tr = (tr * 13 + range) / 14; }
            if (i >= 14) { rsi = loss === 0 ? 100 : 100 - 100 / (1 + gain / loss); atr = tr; }
          }
          if (bar.close > peak) peak = bar.close;
          const fall = (bar.close / peak - 1) * 100;
          if (fall < drawdown) drawdown = fall;
        }
        return [{ artifactId: "table", rows: [[batch.symbol, sma, rsi, atr, drawdown]] }];
      }
    };
  }
});`;

export interface BenchBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export function benchBars(seed: number, count = BENCH_BARS): BenchBar[] {
  return Array.from({ length: count }, (_, i) => {
    const open = 100 + seed + Math.sin((i + seed) / 7) * 5;
    const close = open + Math.cos(i / 3);
    return { time: 1_000_000_000 + i * 86_400, open, high: Math.max(open, close) + 1, low: Math.min(open, close) - 1, close, volume: 1000 + i };
  });
}

/** A task writing `rows` table rows in all, spread over the symbols it sees. */
export function wideTask(rowsPerSymbol: number): string {
  return `defineTask({
  formatVersion: 1, apiVersion: 1, id: "bench.wide", version: 1, name: "Wide",
  history: [{ id: "daily", resolution: "1D", adjustment: "none", count: 1 }],
  outputs: [{ id: "table", type: "table", title: "Rows", columns: [
    { id: "n", title: "N", type: "number" }, { id: "label", title: "Label", type: "string" }, { id: "value", title: "Value", type: "number" }
  ] }],
  create() {
    let next = 0;
    return { onSymbol() {
      const rows = [];
      for (let i = 0; i < ${rowsPerSymbol}; i++) { next++; rows.push([next, "row " + next, next * 1.5]); }
      return [{ artifactId: "table", rows }];
    } };
  }
});`;
}
