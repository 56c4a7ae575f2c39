// Texts of the symbol search dialog.
import { defineEnglish, defineMessages } from '../../i18n/messages';

export const searchMessages = defineMessages('search', {
  selectTitle: '商品代码搜索',
  selectFooter: '输入代码、名称或拼音查找品种，点击结果即可切换图表',
  watchlistTitle: '添加商品代码',
  watchlistFooter: '输入代码、名称或拼音查找品种，点击结果添加到自选',
  inputLabel: '搜索代码、名称或拼音',
  close: '关闭',
  empty: '没有找到符合条件的品种',
  shownOfTotal: '已显示 {shown} / 共 {total} 条',
  loadedMore: '已加载 {total} 条 · 下滑继续加载',
  total: '共 {total} 条',
  added: '{name} 已在自选',
  add: '添加 {name} 到自选',
  source: '来源',
});

defineEnglish(searchMessages, {
  selectTitle: 'Symbol search',
  selectFooter: 'Type a code, name or pinyin to find a symbol; click a result to switch the chart',
  watchlistTitle: 'Add symbol',
  watchlistFooter: 'Type a code, name or pinyin to find a symbol; click a result to add it to the watchlist',
  inputLabel: 'Search by code, name or pinyin',
  close: 'Close',
  empty: 'No matching symbols found',
  shownOfTotal: 'Showing {shown} / {total}',
  loadedMore: '{total} loaded · scroll for more',
  total: '{total} results',
  added: '{name} is in the watchlist',
  add: 'Add {name} to watchlist',
  source: 'Source',
});
