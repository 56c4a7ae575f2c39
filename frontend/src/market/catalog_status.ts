// Whether the catalogs behind a provider or venue are loaded and complete,
// as the capability tools report it beside a symbol listing.

import type { CatalogLoadState, CatalogSnapshot } from './catalog';

export interface CatalogStatus {
  loaded: boolean;
  complete: boolean;
}

/**
 * Considers the given provider (an unknown id is neither loaded nor
 * complete) or every enabled one, and each of their enabled catalog venues
 * (only `venue` when given). Complete: every such venue has a first page,
 * none is loading and none has more pages. Loaded: with a provider, every
 * venue has a first page; else with a venue, any of its instruments is
 * listed; else the instrument list is not empty.
 */
export function catalogStatus(
  snapshot: CatalogSnapshot,
  state: (providerId: string, venue: string) => CatalogLoadState | undefined,
  providerId: string | null,
  venue: string | null,
): CatalogStatus {
  const providers =
    providerId === null ? snapshot.providers.filter((each) => each.enabled) : snapshot.providers.filter((each) => each.id === providerId);
  if (providerId !== null && providers.length === 0) return { loaded: false, complete: false };
  const venues = providers.flatMap((provider) =>
    provider.enabled && provider.capabilities.catalog
      ? provider.capabilities.venues.filter((each) => venue === null || each === venue).map((each) => state(provider.id, each))
      : [],
  );
  if (venues.length === 0) return { loaded: providers.length > 0, complete: providers.length > 0 };
  const firstPages = venues.every((each) => each !== undefined && each.pages >= 1);
  const complete = firstPages && venues.every((each) => !each!.loading && each!.nextCursor === null);
  const loaded =
    providerId !== null
      ? firstPages
      : venue !== null
        ? snapshot.instrumentList.some((row) => row.venue === venue)
        : snapshot.instrumentList.length > 0;
  return { loaded, complete };
}
