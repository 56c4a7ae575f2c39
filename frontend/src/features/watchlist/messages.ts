// Texts of the watchlist panel and the toolbar star.
import { defineEnglish, defineMessages } from '../../i18n/messages';

export const watchlistMessages = defineMessages('watchlist', {
  saveFailed: '自选保存失败：本地存储当前不可用',
  starAdd: '添加到自选',
  starRemove: '从自选移除',
  starAddLabel: '添加当前证券到自选',
  starRemoveLabel: '从自选移除当前证券',
  moveUp: '上移',
  moveDown: '下移',
  remove: '删除',
  removeNamed: '从自选移除 {name}',
});

defineEnglish(watchlistMessages, {
  saveFailed: 'Watchlist could not be saved because local storage is unavailable',
  starAdd: 'Add to watchlist',
  starRemove: 'Remove from watchlist',
  starAddLabel: 'Add current symbol to watchlist',
  starRemoveLabel: 'Remove current symbol from watchlist',
  moveUp: 'Move up',
  moveDown: 'Move down',
  remove: 'Delete',
  removeNamed: 'Remove {name} from watchlist',
});
