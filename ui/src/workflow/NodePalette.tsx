// The palette: the node kinds to drag onto the canvas or click to add, searchable, by category.

import { ChevronDown, ChevronRight, Search } from 'lucide-react';
import { useState } from 'react';

import type { NodeCatalog } from '../bridge/calls';
import { paletteCategories } from './logic/palette';

// The drag data type that carries a kind's type string.
export const NODE_DRAG_TYPE = 'application/kivotra-node';

export function NodePalette({
  catalog,
  onAdd,
}: {
  catalog: NodeCatalog | undefined;
  onAdd: (type: string) => void;
}) {
  const [search, setSearch] = useState('');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const categories = catalog ? paletteCategories(catalog, search) : [];
  const toggle = (name: string) =>
    setCollapsed((now) => {
      const next = new Set(now);
      if (!next.delete(name)) next.add(name);
      return next;
    });
  return (
    <aside className="wf-palette">
      <label className="wf-palette-search">
        <Search size={14} aria-hidden />
        <input
          value={search}
          placeholder="搜索节点"
          onChange={(event) => setSearch(event.target.value)}
        />
      </label>
      <div className="wf-palette-list">
        {categories.map((category) => {
          const open = !collapsed.has(category.name);
          return (
            <section key={category.name} className="wf-palette-category">
              <button
                type="button"
                className="wf-palette-header"
                onClick={() => toggle(category.name)}
              >
                {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                {category.name}
              </button>
              {open ? (
                <div className="wf-palette-tiles">
                  {category.kinds.map((kind) => (
                    <button
                      key={kind.type}
                      type="button"
                      className="wf-palette-tile"
                      draggable
                      title={kind.description}
                      style={{ borderLeftColor: kind.color }}
                      onDragStart={(event) => {
                        event.dataTransfer.setData(NODE_DRAG_TYPE, kind.type);
                        event.dataTransfer.effectAllowed = 'move';
                      }}
                      onClick={() => onAdd(kind.type)}
                    >
                      <span className="wf-palette-tile-title">{kind.title}</span>
                      <span className="wf-palette-tile-description">{kind.description}</span>
                    </button>
                  ))}
                </div>
              ) : null}
            </section>
          );
        })}
      </div>
    </aside>
  );
}
