// User-visible texts of the built-in tool families (the titles clients show).

import { defineEnglish, defineMessages } from '../i18n/messages';

export const CAPABILITY_TOOL_MESSAGES = defineMessages('capability_tools', {
  toolHelp: '读取 AI 能力说明',
  toolSaveFile: '保存分析结果文件',
  approvalDestination: '位置：{destination}',
  approvalFolder: '文件夹：{folder}',
  approvalFilename: '文件名：{filename}',
  approvalBytes: '大小：{bytes} 字节',
  approvalTaskArtifact: '任务结果：{taskId} / {artifactId}',
});

defineEnglish(CAPABILITY_TOOL_MESSAGES, {
  toolHelp: 'Read the AI capability guide',
  toolSaveFile: 'Save an analysis result file',
  approvalDestination: 'Destination: {destination}',
  approvalFolder: 'Folder: {folder}',
  approvalFilename: 'File name: {filename}',
  approvalBytes: 'Size: {bytes} bytes',
  approvalTaskArtifact: 'Task result: {taskId} / {artifactId}',
});
