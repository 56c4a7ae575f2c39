// User-visible texts of the built-in tool families (the titles clients show).

import { defineEnglish, defineMessages } from '../i18n/messages';

export const CAPABILITY_TOOL_MESSAGES = defineMessages('capability_tools', {
  toolHelp: '读取 AI 能力说明',
  toolSaveFile: '保存分析结果文件',
});

defineEnglish(CAPABILITY_TOOL_MESSAGES, {
  toolHelp: 'Read the AI capability guide',
  toolSaveFile: 'Save an analysis result file',
});
