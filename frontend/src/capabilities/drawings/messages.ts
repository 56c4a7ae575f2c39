// The texts of a drawing write's approval prompt, in both languages. The
// prompt's caller picks the language (the page's), so these are plain data
// rather than a translated table.

export const DRAWING_APPROVAL_TEXTS = Object.freeze({
  zh: {
    revert: '只撤销这一批绘图：移除该批新增对象，恢复该批修改或删除的对象。不会清空整张图；存在后续编辑冲突时将拒绝执行。',
    review: '请展开完整操作，核对后再确认。',
    reviewOperation: '请核对完整操作',
    ops: { create: '新建', update: '修改', delete: '删除' } as Record<string, string>,
    types: { HorizontalLine: '水平线', TrendLine: '趋势线', Rectangle: '矩形', Text: '文字' } as Record<string, string>,
    noType: '绘图',
    hidden: ' · 隐藏',
  },
  en: {
    revert: 'Undo this drawing batch only. Restore modified or deleted objects and remove objects created by the batch. Conflicting edits will be rejected.',
    review: 'Review the complete operation below before confirming.',
    reviewOperation: 'Review operation details',
    ops: { create: 'Create', update: 'Update', delete: 'Delete' } as Record<string, string>,
    types: {} as Record<string, string>,
    noType: 'drawing',
    hidden: ' · hidden',
  },
});
