// User-visible texts of the user's own data sources (tool titles, the data
// sources section, failure messages).

import { defineMessages } from '../i18n/messages';

export const USER_DATA_MESSAGES = defineMessages('user_data', {
  queryToolTitle: '查询我的数据：{name}',
  toolGuide: '用户数据接入说明',
  toolList: '我的数据',
  toolFiles: '查看数据文件',
  toolSample: '读取数据样本',
  toolSource: '查看我的连接器',
  toolValidate: '检查数据连接器',
  toolInstall: '安装数据连接器',
  toolManage: '管理我的数据',
});
