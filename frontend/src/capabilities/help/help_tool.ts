// The help family: one read tool serving the playbook topic by topic.

import { objectSchema, type ToolDefinition } from '../../contracts/tools';
import { CAPABILITY_TOOL_MESSAGES } from '../messages';
import { HELP_GUIDE_MAX_CHARS, HELP_MANUAL, HELP_TOPICS, type HelpTopic } from './guides';

const topicSchema = { type: 'string', enum: [...HELP_TOPICS] } as const;

export function helpTools(): ToolDefinition[] {
  return [
    {
      id: 'cv.ai.help',
      version: 1,
      title: CAPABILITY_TOOL_MESSAGES.toolHelp,
      description:
        'Read a concise current Corvane Zozi capability/playbook topic before guessing a multi-step workflow. Use topic=indicator for MTF indicators, chart for context/navigation, market for independent history, drawing/data/task/files for those workflows.',
      effect: 'read',
      scope: 'app',
      inputSchema: objectSchema({ topic: topicSchema }),
      outputSchema: objectSchema({ topic: topicSchema, guide: { type: 'string', maxLength: HELP_GUIDE_MAX_CHARS } }),
      run(input) {
        const { topic } = input as { topic: HelpTopic };
        return { topic, guide: HELP_MANUAL[topic] };
      },
    },
  ];
}
