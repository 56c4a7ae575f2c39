// What the result-file tool needs of a task run: one artifact of a
// completed run, exported and named after the run and the artifact.

import { CapabilityError, type RunScope } from '../../contracts/tools';
import type { TaskArtifactHook } from '../../capabilities/result/result_file';
import { nextTask } from '../../state/next_task';
import type { TaskManager, TaskSession } from './manager';

export interface TaskArtifactFile {
  readonly fileName: string;
  readonly extension: 'csv' | 'json' | 'md';
  readonly content: string;
}

const NAME_CHARS = 80;

/**
 * A file-name part: reserved characters become "-", white space runs one
 * space, leading dots go (no hidden files), at most 80 characters.
 */
export function fileNamePart(text: string): string {
  const part = text
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '-')
    .replace(/\s+/g, ' ')
    .replace(/^[.\s]+/, '')
    .trim()
    .slice(0, NAME_CHARS);
  return part === '' ? 'Corvane-result' : part;
}

/**
 * The artifact as a file: "auto" is markdown for a report and CSV otherwise.
 * Codes follow the result-file tool: snapshot_unavailable (run not complete),
 * field_unavailable (no such artifact), invalid_request (export refused).
 */
export function taskArtifact(
  manager: TaskManager,
  session: TaskSession,
  taskId: string,
  artifactId: string,
  format: 'auto' | 'csv' | 'json' | 'markdown',
): TaskArtifactFile {
  let status;
  try {
    status = manager.status(taskId, session);
  } catch {
    throw new CapabilityError('snapshot_unavailable');
  }
  if (status.state !== 'completed') throw new CapabilityError('snapshot_unavailable');
  const artifact = (status.artifacts as Array<{ id: string; title: string; type: string }>).find((item) => item.id === artifactId);
  if (artifact === undefined) throw new CapabilityError('field_unavailable');
  const chosen = format === 'auto' ? (artifact.type === 'report' ? 'markdown' : 'csv') : format;
  let content: string;
  try {
    content = manager.export(taskId, artifactId, chosen, session);
  } catch {
    throw new CapabilityError('invalid_request');
  }
  const extension = chosen === 'markdown' ? 'md' : chosen;
  return Object.freeze({ fileName: `${fileNamePart(status.title)}-${fileNamePart(artifact.title)}.${extension}`, extension, content });
}

/**
 * The result-file tool's hook: the artifact of a run of the calling session.
 * The export has its own page task; the tool's measure and the command's
 * encoding follow in the next.
 */
export function taskArtifactHook(manager: TaskManager, session: (scope: RunScope) => TaskSession): TaskArtifactHook {
  return async (taskId, artifactId, format, scope) => {
    const file = taskArtifact(manager, session(scope), taskId, artifactId, format);
    await nextTask();
    return { content: file.content, format: file.extension === 'md' ? 'markdown' : file.extension, filename: file.fileName };
  };
}
