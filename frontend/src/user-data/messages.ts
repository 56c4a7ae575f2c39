// User-visible texts of the user's own data sources (tool titles, the data
// sources section, failure messages).

import { defineMessages } from '../i18n/messages';

export const USER_DATA_MESSAGES = defineMessages('user_data', {
  queryToolTitle: '查询我的数据：{name}',
});
