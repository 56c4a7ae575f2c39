// Which keys the workspace keeps, and where.
//  - workspace key: begins "corvane-zozi." or "corvane_zozi_", without "desktop-e2e";
//  - native-only key: a workspace key beginning "corvane-zozi.native." (never in local storage);
//  - mirrored key: any other workspace key (local storage and the native store).

export const NATIVE_PREFIX = 'corvane-zozi.native.';
/** Written once the one-time merge of local storage into the native store has run. */
export const MERGE_MARKER_KEY = 'corvane-zozi.native.workspace-ready.v1';
/**
 * Local storage only, outside the workspace namespace: the mirrored keys
 * whose latest write has not reached the native store yet (a JSON list).
 */
export const UNSYNCED_KEYS_KEY = 'corvane-zozi:unsynced-writes.v1';

export function isWorkspaceKey(key: string): boolean {
  return (key.startsWith('corvane-zozi.') || key.startsWith('corvane_zozi_')) && !key.includes('desktop-e2e');
}

export function isNativeOnlyKey(key: string): boolean {
  return isWorkspaceKey(key) && key.startsWith(NATIVE_PREFIX);
}

export function isMirroredKey(key: string): boolean {
  return isWorkspaceKey(key) && !key.startsWith(NATIVE_PREFIX);
}
