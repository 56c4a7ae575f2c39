// Texts of the object manager. English beside the table, key by key.
import { defineEnglish, defineMessages } from '../../i18n/messages';

export const objectManagerMessages = defineMessages('object_manager', {
  mainSection: '主图',
  priceLineSection: '价格线',
  hideMain: '隐藏主图',
  showMain: '显示主图',
  remove: '删除',
});

defineEnglish(objectManagerMessages, {
  mainSection: 'Main chart',
  priceLineSection: 'Price lines',
  hideMain: 'Hide main series',
  showMain: 'Show main series',
  remove: 'Delete',
});
