// The palette's search: which node kinds show, grouped by category in the catalog's order.

import type { NodeCatalog } from '../../bridge/calls';

export type CatalogKind = NodeCatalog['kinds'][number];

export interface PaletteCategory {
  name: string;
  kinds: CatalogKind[];
}

// A kind matches when its title followed by its description contains the search text (both
// lower-cased); a category without a match is left out.
export function paletteCategories(catalog: NodeCatalog, search: string): PaletteCategory[] {
  const wanted = search.toLowerCase();
  const matches = (kind: CatalogKind) =>
    (kind.title + kind.description).toLowerCase().includes(wanted);
  return catalog.categories
    .map((name) => ({
      name,
      kinds: catalog.kinds.filter((kind) => kind.category === name && matches(kind)),
    }))
    .filter((category) => category.kinds.length > 0);
}
