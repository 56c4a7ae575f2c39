// Texts of the colour picker.
import { defineEnglish, defineMessages } from '../i18n/messages';

export const colorPickerMessages = defineMessages('color_picker', {
  choose: '选择颜色',
  dialog: '颜色选择器',
  palette: 'CV 颜色色板',
  plus: '+',
  custom: '自定义颜色',
  hex: '十六进制颜色',
  add: '添加',
  opacity: '不透明度',
});

defineEnglish(colorPickerMessages, {
  choose: 'Choose colour',
  dialog: 'Colour picker',
  palette: 'CV colour palette',
  plus: '+',
  custom: 'Custom colour',
  hex: 'Hex colour',
  add: 'Add',
  opacity: 'Opacity',
});
