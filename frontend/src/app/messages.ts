// Texts of the page's start-up and the chart's provider states.
import { defineEnglish, defineMessages } from '../i18n/messages';

export const appMessages = defineMessages('app', {
  startupFailed: '启动失败：{message}',
  noProvider: '未启用行情源',
  benchmarking: '正在测试 {count} 台主站',
  benchmarkResult: '{host} · {latency}ms · {reachable}/{total}',
  benchmarkNoHost: '主站均不可用',
  benchmarkFailed: '主站测速失败',
  probeFailed: '失败',
});

defineEnglish(appMessages, {
  startupFailed: 'Startup failed: {message}',
  noProvider: 'No market source enabled',
  benchmarking: 'Testing {count} public hosts',
  benchmarkResult: '{host} · {latency}ms · {reachable}/{total}',
  benchmarkNoHost: 'All public hosts are unavailable',
  benchmarkFailed: 'Public-host test failed',
  probeFailed: 'failed',
});
