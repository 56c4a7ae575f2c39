// Wiring of the user's data sources: one UserDataManager per page, built on
// first use over the command client and the tool registry's owners; the
// data tools over it; the "我的数据" section on the assistant's settings
// page; all closed at unload (errors ignored).

import type { ToolDefinition } from '../contracts/tools';
import type { ToolOwner } from '../capabilities/registry';
import { UserDataClient } from '../user-data/manager/client';
import { UserDataManager } from '../user-data/manager/manager';
import { DataSourcesPage } from '../user-data/page/data_sources_page';
import { dataTools } from '../user-data/tools/data_tools';
import type { Workspace } from './startup';

export interface UserDataWiring {
  readonly tools: readonly ToolDefinition[];
  manager(): UserDataManager;
  /** `draftMessage` puts a prepared request into the assistant's composer. */
  mount(root: HTMLElement, before: Element | null, draftMessage: (text: string) => void): DataSourcesPage;
  close(): void;
}

export function createUserData(workspace: Workspace, createOwner: (ownerId: string) => ToolOwner): UserDataWiring {
  let manager: UserDataManager | null = null;
  let page: DataSourcesPage | null = null;
  const managerOf = (): UserDataManager =>
    (manager ??= new UserDataManager(new UserDataClient(workspace.commands), createOwner));
  return {
    tools: dataTools({ manager: managerOf }),
    manager: managerOf,
    mount(root, before, draftMessage) {
      page = new DataSourcesPage(
        root,
        { manager: managerOf, appInstanceId: () => workspace.state.appInstanceId, compose: draftMessage },
        before,
      );
      return page;
    },
    close() {
      page?.close();
      manager?.close().catch(() => undefined);
    },
  };
}
