// User-visible texts of the built-in tool families (the titles clients show).

import { defineEnglish, defineMessages } from '../i18n/messages';

export const CAPABILITY_TOOL_MESSAGES = defineMessages('capability_tools', {
  toolHelp: '读取 AI 能力说明',
  toolSaveFile: '保存分析结果文件',
  toolIndicatorAdd: '添加指标',
  toolIndicatorRemove: '移除指标',
  toolIndicatorInputsSet: '修改指标参数',
  toolIndicatorVisibility: '显示或隐藏指标',
  toolIndicatorRetry: '重试指标',
  toolIndicatorInputsGet: '读取指标参数',
  approvalDestination: '位置：{destination}',
  approvalFolder: '文件夹：{folder}',
  approvalFilename: '文件名：{filename}',
  approvalBytes: '大小：{bytes} 字节',
  approvalTaskArtifact: '任务结果：{taskId} / {artifactId}',
});

defineEnglish(CAPABILITY_TOOL_MESSAGES, {
  toolHelp: 'Read the AI capability guide',
  toolSaveFile: 'Save an analysis result file',
  toolIndicatorAdd: 'Add an indicator',
  toolIndicatorRemove: 'Remove an indicator',
  toolIndicatorInputsSet: 'Change indicator inputs',
  toolIndicatorVisibility: 'Show or hide an indicator',
  toolIndicatorRetry: 'Retry an indicator',
  toolIndicatorInputsGet: 'Read indicator inputs',
  approvalDestination: 'Destination: {destination}',
  approvalFolder: 'Folder: {folder}',
  approvalFilename: 'File name: {filename}',
  approvalBytes: 'Size: {bytes} bytes',
  approvalTaskArtifact: 'Task result: {taskId} / {artifactId}',
});
