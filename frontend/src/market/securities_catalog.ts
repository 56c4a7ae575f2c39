// The securities catalog of the Shanghai, Shenzhen and Beijing exchanges
// that ships inside the interface. This is a small sample of the full
// catalog's shape (rows ordered BJ, SH, SZ and by code; stock rows with
// their alias forms) until `node tools/generate-catalog.mjs --tdx HOST:PORT`
// is run with network access: it rewrites this file from a TDX quote host's
// security lists (see the README).

import type { EmbeddedCatalog, EmbeddedRow } from './instruments';

type Row = [code: string, name: string, kind: EmbeddedRow['kind'], aliases?: string[]];

const BJ: Row[] = [
  ['430017', '星昊医药', 'stock', ['北京星昊医药股份有限公司', 'Beijing Xinghao Pharmaceutical Co.,Ltd.', 'XHYY', 'xinghaoyiyao', 'beijingxinghaoyiyaogufenyouxiangongsi', 'bjxhyygfyxgs']],
  ['899050', '北证50', 'index'],
];

const SH: Row[] = [
  ['000001', '上证指数', 'index'],
  ['000300', '沪深300', 'index'],
  ['510050', '上证50ETF', 'etf'],
  ['510300', '沪深300ETF', 'etf'],
  ['600000', '浦发银行', 'stock', ['上海浦东发展银行股份有限公司', 'Shanghai Pudong Development Bank Co.,Ltd.', 'PFYH', 'pufayinhang', 'shanghaipudongfazhanyinhanggufenyouxiangongsi', 'shpdfzyhgfyxgs']],
  ['600036', '招商银行', 'stock', ['招商银行股份有限公司', 'China Merchants Bank Co.,Ltd.', 'ZSYH', 'zhaoshangyinhang', 'zhaoshangyinhanggufenyouxiangongsi', 'zsyhgfyxgs']],
  ['600519', '贵州茅台', 'stock', ['贵州茅台酒股份有限公司', 'Kweichow Moutai Co.,Ltd.', 'GZMT', 'guizhoumaotai', 'guizhoumaotaijiugufenyouxiangongsi', 'gzmtjgfyxgs']],
  ['601318', '中国平安', 'stock', ['中国平安保险(集团)股份有限公司', 'Ping An Insurance (Group) Company of China,Ltd.', 'ZGPA', 'zhongguopingan', 'zhongguopinganbaoxianjituangufenyouxiangongsi', 'zgpabxjtgfyxgs']],
  ['688981', '中芯国际', 'stock', ['中芯国际集成电路制造有限公司', 'Semiconductor Manufacturing International Corporation', 'ZXGJ', 'zhongxinguoji', 'zhongxinguojijichengdianluzhizaoyouxiangongsi', 'zxgjjcdlzzyxgs']],
];

const SZ: Row[] = [
  ['000001', '平安银行', 'stock', ['平安银行股份有限公司', 'Ping An Bank Co.,Ltd.', 'PAYH', 'pinganyinhang', 'pinganyinhanggufenyouxiangongsi', 'payhgfyxgs']],
  ['000002', '万科A', 'stock', ['万科企业股份有限公司', 'China Vanke Co.,Ltd.', 'WKA', 'wankea', 'wankeqiyegufenyouxiangongsi', 'wkqygfyxgs']],
  ['000858', '五粮液', 'stock', ['宜宾五粮液股份有限公司', 'Wuliangye Yibin Co.,Ltd.', 'WLY', 'wuliangye', 'yibinwuliangyegufenyouxiangongsi', 'ybwlygfyxgs']],
  ['159915', '创业板ETF', 'etf'],
  ['300750', '宁德时代', 'stock', ['宁德时代新能源科技股份有限公司', 'Contemporary Amperex Technology Co.,Limited', 'NDSD', 'ningdeshidai', 'ningdeshidaixinnengyuankejigufenyouxiangongsi', 'ndsdxnykjgfyxgs']],
  ['399001', '深证成指', 'index'],
  ['399006', '创业板指', 'index'],
];

function rows(exchange: string, table: Row[]): EmbeddedRow[] {
  return table.map(([code, name, kind, aliases]) => ({
    symbol: `${exchange}:${code}`,
    code,
    name,
    exchange,
    kind,
    ...(aliases === undefined ? {} : { aliases }),
  }));
}

const ROWS = [...rows('BJ', BJ), ...rows('SH', SH), ...rows('SZ', SZ)];

const count = (kind: EmbeddedRow['kind']) => ROWS.filter((row) => row.kind === kind).length;

export const securitiesCatalog: EmbeddedCatalog = Object.freeze({
  header: {
    version: 'synthetic-20260912-zozi-v1',
    source: 'synthetic',
    counts: { etf: count('etf'), index: count('index'), stock: count('stock') },
  },
  rows: ROWS,
});
