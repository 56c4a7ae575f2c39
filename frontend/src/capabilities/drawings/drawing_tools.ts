// The nine drawing tools AI clients draw with: discover types, list, propose
// a frozen batch, apply it (own objects only, or existing ones with the
// explicit tool), revert it from memory or from its saved receipt, remove
// owned objects, read the receipts. Writes are prepared changes over the
// change manager; outside clients ask the user before touching what the
// user made (apply_existing, revert_saved).

import { CapabilityError, objectSchema, type Schema, type ToolDefinition } from '../../contracts/tools';
import type { DrawingChangeManager } from './change_manager';
import { DRAWING_LIMITS, type DrawingTypeRegistry } from './types';

const id128: Schema = { type: 'string', maxLength: 128 };
const version: Schema = { type: 'integer', minimum: 0, maximum: Number.MAX_SAFE_INTEGER };
const CHANGE_INPUT = objectSchema({ changeSetId: id128 });
const CHANGE_OUTPUT = objectSchema({ changeSetId: id128, state: { type: 'string', enum: ['applied', 'reverted'] } });

function writeOnly(): never {
  throw new CapabilityError('write_requires_changeset');
}

export function drawingTools(manager: DrawingChangeManager, registry: DrawingTypeRegistry): ToolDefinition[] {
  const drawing = registry.schema;
  const base = { version: 1, scope: 'chart' as const };
  const changeWrite = (
    id: string,
    description: string,
    prepare: ToolDefinition['prepare'],
    extra: Partial<ToolDefinition> = {},
  ): ToolDefinition => ({
    ...base,
    id,
    description,
    effect: 'write',
    inputSchema: CHANGE_INPUT,
    outputSchema: CHANGE_OUTPUT,
    run: writeOnly,
    prepare,
    ...extra,
  });
  return [
    {
      ...base,
      id: 'cv.drawings.types',
      description: 'Discover registered drawing types, point counts and style schemas. Coordinates use time and price, not screen pixels.',
      effect: 'read',
      inputSchema: objectSchema({}),
      outputSchema: {
        type: 'array',
        maxItems: DRAWING_LIMITS.maxTypes,
        items: objectSchema(
          {
            type: { type: 'string', maxLength: 64 },
            points: { type: 'integer', minimum: 1, maximum: DRAWING_LIMITS.maxPoints },
            maxPoints: { type: 'integer', minimum: 1, maximum: DRAWING_LIMITS.maxPoints },
            schemaJson: { type: 'string', maxLength: 65_536 },
          },
          ['type', 'points', 'schemaJson'],
        ),
      },
      run: () => registry.describe(),
    },
    {
      ...base,
      id: 'cv.drawings.list',
      description: 'Read supported drawing objects, opaque versions and session ownership. A version must accompany any update/delete proposal.',
      effect: 'read',
      inputSchema: objectSchema({}),
      outputSchema: {
        type: 'array',
        maxItems: DRAWING_LIMITS.maxObjects,
        items: objectSchema({ id: id128, version, value: drawing, ownership: { type: 'string', enum: ['session', 'user-or-other'] } }),
      },
      run: (_input, ctx) => manager.list(ctx),
    },
    {
      ...base,
      id: 'cv.drawings.propose',
      description:
        'Prepare an immutable batch without changing the chart. Create needs drawing; update needs id/version/drawing; delete needs id/version. Each object may occur once.',
      effect: 'propose',
      inputSchema: objectSchema({
        operations: {
          type: 'array',
          maxItems: DRAWING_LIMITS.maxOperations,
          items: objectSchema({ op: { type: 'string', enum: ['create', 'update', 'delete'] }, id: id128, version, drawing }, ['op']),
        },
      }),
      outputSchema: objectSchema({
        changeSetId: id128,
        state: { type: 'string', enum: ['proposed'] },
        requiresExistingPermission: { type: 'boolean' },
        operations: {
          type: 'array',
          maxItems: DRAWING_LIMITS.maxOperations,
          items: objectSchema(
            { op: { type: 'string', enum: ['create', 'update', 'delete'] }, id: id128, version, before: drawing, after: drawing },
            ['op', 'id', 'version'],
          ),
        },
      }),
      run: (input, ctx) => manager.propose(input, ctx),
    },
    changeWrite(
      'cv.drawings.apply',
      'Apply a frozen proposal, limited to new objects or unchanged objects owned by this session.',
      (input, ctx) => manager.prepare((input as { changeSetId: string }).changeSetId, 'apply', ctx, false),
    ),
    changeWrite(
      'cv.drawings.apply_existing',
      'Apply a frozen proposal that may modify or delete existing user/old-session drawings. Exact chart context and object version/CAS must still match. Do not change existing user content unless the user request clearly authorizes it.',
      (input, ctx) => manager.prepare((input as { changeSetId: string }).changeSetId, 'apply', ctx, true),
      {
        needsApproval: true,
        describeApproval: (input, ctx) => manager.describe((input as { changeSetId: string }).changeSetId, 'apply', ctx),
      },
    ),
    changeWrite(
      'cv.drawings.revert',
      'Revert only this session change set; reject intervening object edits.',
      (input, ctx) => manager.prepare((input as { changeSetId: string }).changeSetId, 'revert', ctx, false),
    ),
    {
      ...base,
      id: 'cv.drawings.remove_owned',
      description:
        'Delete drawing objects still owned by this AI session, even when an old changeSet is unavailable after a chart/timeframe change. Refuses user/other objects and objects edited since creation.',
      effect: 'write',
      inputSchema: objectSchema({ ids: { type: 'array', maxItems: DRAWING_LIMITS.maxOperations, items: id128 } }),
      outputSchema: objectSchema({ removed: { type: 'array', maxItems: DRAWING_LIMITS.maxOperations, items: id128 } }),
      run: writeOnly,
      prepare: (input, ctx) => manager.prepareOwnedRemove((input as { ids: string[] }).ids, ctx),
    },
    {
      ...base,
      id: 'cv.drawings.history',
      description: 'Read committed drawing receipts in this document. No pending operations or previous authorization is restored.',
      effect: 'read',
      inputSchema: objectSchema({}),
      outputSchema: {
        type: 'array',
        maxItems: DRAWING_LIMITS.maxChanges,
        items: objectSchema({
          changeSetId: id128,
          state: { type: 'string', enum: ['applied', 'reverted'] },
          createdAtMs: { type: 'integer', minimum: 0, maximum: Number.MAX_SAFE_INTEGER },
          objectCount: { type: 'integer', minimum: 1, maximum: DRAWING_LIMITS.maxOperations },
        }),
      },
      run: (_input, ctx) => manager.history(ctx),
    },
    changeWrite(
      'cv.drawings.revert_saved',
      'Undo a saved receipt with NEW user authorization. Reject any intervening native object edit.',
      (input, ctx) => manager.prepareSavedRevert((input as { changeSetId: string }).changeSetId, ctx),
      {
        needsApproval: true,
        describeApproval: (input, ctx) => manager.describeSavedRevert((input as { changeSetId: string }).changeSetId, ctx),
        outputSchema: objectSchema({ changeSetId: id128, state: { type: 'string', enum: ['reverted'] } }),
      },
    ),
  ];
}
