// Texts of the indicator system: the toasts, and the names, descriptions,
// input titles and option labels of the built-in indicators (localized
// pairs, as the definitions carry them).
import { defineEnglish, defineMessages } from '../i18n/messages';

export const indicatorMessages = defineMessages('indicators', {
  runFailed: '{indicatorId} 指标运行失败',
  modulesFailed: '{count} 个用户指标加载失败',
  opacity: '不透明度',
});

defineEnglish(indicatorMessages, {
  runFailed: 'Indicator {indicatorId} failed to run',
  modulesFailed: '{count} user indicators failed to load',
  opacity: ' opacity',
});

export interface LocalizedPair {
  'zh-CN': string;
  'en-US': string;
}

const pair = (zh: string, en: string): LocalizedPair => ({ 'zh-CN': zh, 'en-US': en });

export const builtinTexts = {
  maDescription: pair('移动平均线', 'Moving Average'),
  emaDescription: pair('指数移动平均', 'Exponential Moving Average'),
  bollDescription: pair('布林带', 'Bollinger Bands'),
  macdDescription: pair('指数平滑异同移动平均线', 'Moving Average Convergence Divergence'),
  rsiDescription: pair('相对强弱指标', 'Relative Strength Index'),
  period: pair('周期', 'Period'),
  sourceResolution: pair('数据周期', 'Source resolution'),
  color: pair('颜色', 'Color'),
  multiplier: pair('标准差倍数', 'Standard deviations'),
  fast: pair('快线', 'Fast'),
  slow: pair('慢线', 'Slow'),
  signal: pair('信号线', 'Signal'),
  breakoutUpper: pair('突破上轨', 'Upper band breakout'),
  breakoutLower: pair('跌破下轨', 'Lower band breakdown'),
  resolutionLabels: {
    current: pair('当前图表', 'Current chart'),
    '1': pair('1 分钟', '1 minute'),
    '5': pair('5 分钟', '5 minutes'),
    '15': pair('15 分钟', '15 minutes'),
    '30': pair('30 分钟', '30 minutes'),
    '60': pair('1 小时', '1 hour'),
    '120': pair('2 小时', '2 hours'),
    '240': pair('4 小时', '4 hours'),
    '1D': pair('日线', 'Daily'),
    '1W': pair('周线', 'Weekly'),
    '1M': pair('月线', 'Monthly'),
  } as Record<string, LocalizedPair>,
} as const;
