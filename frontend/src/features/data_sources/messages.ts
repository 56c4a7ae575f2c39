// Texts of the data-source settings.
import { defineEnglish, defineMessages } from '../../i18n/messages';

export const dataSourceMessages = defineMessages('data_sources', {
  editionNote: '当前发行版：Corvane Zozi {edition}',
  editionNoteEnglish: 'Edition: Corvane Zozi {edition}',
  notCompiled: '（当前构建未包含）',
  notCompiledEnglish: ' (not compiled)',
  applyFailed: '数据源设置应用失败',
  saveFailed: '数据源设置未能保存',
  heading: '行情数据源',
});

defineEnglish(dataSourceMessages, {
  editionNote: 'Edition: Corvane Zozi {edition}',
  editionNoteEnglish: 'Edition: Corvane Zozi {edition}',
  notCompiled: ' (not in this build)',
  notCompiledEnglish: ' (not compiled)',
  applyFailed: 'Could not apply data source settings',
  saveFailed: 'Data source settings could not be saved',
  heading: 'Market data sources',
});
