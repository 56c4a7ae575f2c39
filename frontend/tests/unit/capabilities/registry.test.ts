import { describe, expect, it } from 'vitest';
import { ToolRegistry } from '../../../src/capabilities/registry';
import { readTool } from './fixtures';

describe('tool registry', () => {
  it('refuses bad owners, owner changes during a notification, and colliding names', () => {
    const registry = new ToolRegistry([readTool('cv.a.b_c')]);
    for (const id of ['Lib', '1lib', 'l'.repeat(49), 'a.b']) expect(() => registry.createOwner(id), id).toThrow('invalid_contract');
    const owner = registry.createOwner('lib');
    let during: unknown = null;
    registry.subscribe(() => {
      try {
        registry.createOwner('other');
      } catch (error) {
        during = (error as Error).message;
      }
    });
    owner.register(readTool('user.lib.one'));
    expect(during).toBe('busy');
    expect(() => owner.register(readTool('user.lib.one'))).toThrow('invalid_contract');
    expect(() => owner.register(readTool('user.other.one'))).toThrow('invalid_contract');
    // "cv.a.b_c" and "cv.a_b.c" share the wire name cv_a_b_c.
    expect(() => new ToolRegistry([readTool('cv.a.b_c'), readTool('cv.a_b.c')])).toThrow('invalid_contract');
  });

  it('keeps the catalog order on update, retires tools and drains them on dispose', async () => {
    const registry = new ToolRegistry([readTool('cv.help.read')]);
    const owner = registry.createOwner('lib');
    owner.register(readTool('user.lib.one'));
    owner.register(readTool('user.lib.two'));
    const before = registry.resolve('user.lib.one');
    const release = registry.acquire(before);
    const updated = owner.update(readTool('user.lib.one', undefined, { version: 2 }));
    expect(registry.describe().map((tool) => [tool.id, tool.registrationRevision])).toEqual([
      ['cv.help.read', 1],
      ['user.lib.one', 4],
      ['user.lib.two', 3],
    ]);
    expect(registry.signal(before).aborted).toBe(true);
    expect(() => registry.acquire(registry.resolve('user.lib.one'))).toThrow('busy');
    let drained = false;
    void updated.then(() => (drained = true));
    await Promise.resolve();
    expect(drained).toBe(false);
    release();
    release();
    await updated;
    const disposed = owner.dispose();
    expect(owner.dispose()).toBe(disposed);
    await disposed;
    expect(registry.describe().map((tool) => tool.id)).toEqual(['cv.help.read']);
    expect(owner.describe()).toEqual([]);
    expect(() => owner.register(readTool('user.lib.three'))).toThrow('tool_changed');
    expect(() => registry.createOwner('lib')).not.toThrow();
  });
});
