// The reference task that the task page validates on request and that the
// guide tool hands to AI authors.

export const TASK_EXAMPLE_SOURCE = `// 研究示例：演示任务的写法，不是内置的投资策略。
defineTask({
  formatVersion: 1,
  apiVersion: 1,
  id: "example.window-change",
  version: 1,
  name: "区间变化研究",
  description: "逐品种计算所返回窗口的价格变化，输出结果表和候选品种。",
  inputSchema: {
    type: "object",
    properties: { "最低变化百分比": { type: "number" } },
    required: ["最低变化百分比"],
    additionalProperties: false
  },
  defaults: { "最低变化百分比": 0 },
  history: [{ id: "daily", resolution: "1D", adjustment: "none", count: 120 }],
  outputs: [
    {
      id: "table",
      type: "table",
      title: "区间变化",
      columns: [
        { id: "symbol", title: "品种", type: "symbol" },
        { id: "bars", title: "实际行数", type: "number" },
        { id: "change", title: "区间变化(%)", type: "number" },
        { id: "shortfall", title: "少于请求行数", type: "boolean" }
      ]
    },
    { id: "selected", type: "symbol_list", title: "符合条件的品种" },
    { id: "report", type: "report", title: "运行说明" }
  ],
  create(parameters) {
    const threshold = parameters["最低变化百分比"];
    let processed = 0;
    let matched = 0;
    let empty = 0;
    let short = 0;
    return {
      onSymbol(batch) {
        processed += 1;
        const window = batch.history.daily;
        if (window.shortfall) short += 1;
        const rows = window.rows;
        if (window.seriesKind !== "ohlcv" || rows.length < 2 || rows[0].close === 0) {
          empty += 1;
          return undefined;
        }
        const change = (rows[rows.length - 1].close / rows[0].close - 1) * 100;
        const out = [{ artifactId: "table", rows: [[batch.symbol, rows.length, change, window.shortfall]] }];
        if (change >= threshold) {
          matched += 1;
          out.push({ artifactId: "selected", rows: [batch.symbol] });
        }
        return out;
      },
      finish() {
        const text =
          "已处理 " + processed + " 个品种，符合条件 " + matched + " 个，无可用数据 " + empty +
          " 个，返回行数少于请求 " + short + " 个。\\n" +
          "计算只使用数据源实际返回的窗口，它不一定是最近的 120 根 K 线、完整历史或最终收盘价。" +
          "本结果既不是交易建议，也不是交易或收益回测。";
        return [{ artifactId: "report", text: text }];
      }
    };
  }
});
`;
