// The column on the left: the mode switch, the current mode's items, and the global buttons.
// It changes stores only through calls; what it shows follows the mirrored stores.

import {
  ChevronLeft,
  ChevronRight,
  FolderOpen,
  Moon,
  Plus,
  Settings,
  Sun,
  Trash2,
  Zap,
  type LucideIcon,
} from 'lucide-react';
import { memo, useEffect, useRef, useState, type ReactNode } from 'react';

import { callHost } from '../bridge/calls';
import { isDesktop } from '../bridge/client';
import { useStore, useStores } from '../bridge/StoresProvider';
import { failureReporter } from '../components/failures';
import { ItemExportMenu } from './ItemExportMenu';
import { MODES, modeInfo, type AppMode, type ModeInfo } from './modes';
import './Sidebar.css';

export interface SidebarProps {
  mode: AppMode;
  onModeChange: (mode: AppMode) => void;
  onOpenConfig: () => void;
}

// The sidebar's calls answer nothing to show (a store call's change comes back as a store
// event); only their failures are told, each in a toast.
function openLogDir(): void {
  callHost('host.openLogDir').catch(failureReporter('打开日志目录失败'));
}

function IconButton({
  label,
  Icon,
  onClick,
  pressed,
}: {
  label: string;
  Icon: LucideIcon;
  onClick: () => void;
  pressed?: boolean;
}) {
  return (
    <button
      type="button"
      className={`sidebar-icon-button${pressed ? ' is-current' : ''}`}
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      onClick={onClick}
    >
      <Icon size={18} strokeWidth={1.8} />
    </button>
  );
}

// Memoised on plain values: a long history's rows stay as they are while one session changes.
const ItemRow = memo(function ItemRow({
  info,
  id,
  label,
  active,
  current,
}: {
  info: ModeInfo;
  id: string;
  label: string;
  active: boolean;
  current: boolean;
}) {
  const { Icon } = info;
  return (
    <div role="listitem" className={`sidebar-item${current ? ' is-current' : ''}`}>
      <button
        type="button"
        className="sidebar-item-main"
        aria-current={current ? 'true' : undefined}
        onClick={() =>
          void callHost(info.selectCall, { id }).catch(failureReporter(info.selectFailed))
        }
      >
        <Icon className="sidebar-item-icon" size={15} strokeWidth={1.8} aria-hidden />
        <span className="sidebar-item-label">{label}</span>
        {active ? <span className="sidebar-active-dot" data-testid="active-agent-dot" /> : null}
      </button>
      {info.mode === 'chat' ? <ItemExportMenu id={id} /> : null}
      <button
        type="button"
        className="sidebar-item-delete"
        title="删除"
        aria-label="删除"
        onClick={() =>
          void callHost(info.deleteCall, { id }).catch(failureReporter(info.deleteFailed))
        }
      >
        <Trash2 size={14} strokeWidth={1.8} />
      </button>
    </div>
  );
});

// A long history's rows are drawn in groups, and only the groups in or near the list's view are
// laid out, painted and hit-tested: every row of a few hundred sessions drawn with each frame of a
// streaming answer cost the page several milliseconds a frame. A group out of sight keeps its
// rows' height (ITEM_PITCH each) so that the list's scrollbar stays true.
const GROUP_ITEMS = 24;
const ITEM_GAP = 1;
const ITEM_PITCH = 32 + ITEM_GAP;
// The groups made at once: the list's first screen. The others are made when the list comes
// near them (a thousand chats' rows cost the window seconds at start); once made they stay.
const FIRST_GROUPS = 2;
const NEAR = '600px';

function ItemGroup({
  rows,
  drawnAtOnce,
  children,
}: {
  rows: number;
  drawnAtOnce: boolean;
  children: () => ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(drawnAtOnce || typeof IntersectionObserver === 'undefined');
  // Made once, a group stays (the current chat's group stays when another becomes current).
  if (drawnAtOnce && !near) setNear(true);
  const drawn = near || drawnAtOnce;
  useEffect(() => {
    const element = box.current;
    if (drawn || !element) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setNear(true);
      },
      { rootMargin: `${NEAR} 0px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [drawn]);
  const height = rows * ITEM_PITCH - ITEM_GAP;
  return (
    <div
      ref={box}
      className="sidebar-group"
      style={drawn ? { containIntrinsicSize: `auto ${height}px` } : { height }}
    >
      {drawn ? children() : null}
    </div>
  );
}

function ItemList({ info }: { info: ModeInfo }) {
  const stores = useStores()!;
  const items = info.items(stores);
  const currentId = info.currentId(stores);
  if (items.length === 0) {
    return <div className="sidebar-empty">{info.emptyText}</div>;
  }
  const groups: (typeof items)[] = [];
  for (let i = 0; i < items.length; i += GROUP_ITEMS) groups.push(items.slice(i, i + GROUP_ITEMS));
  return (
    <div className="sidebar-items" role="list" aria-label={info.label}>
      {groups.map((group, index) => (
        // Keyed by place: a new item at the top moves one row across each group boundary
        // instead of every group being made anew.
        <ItemGroup
          key={index}
          rows={group.length}
          drawnAtOnce={index < FIRST_GROUPS || group.some((item) => item.id === currentId)}
        >
          {() =>
            group.map((item) => (
              <ItemRow
                key={item.id}
                info={info}
                id={item.id}
                label={item.label}
                active={item.active === true}
                current={item.id === currentId}
              />
            ))
          }
        </ItemGroup>
      ))}
    </div>
  );
}

export function Sidebar({ mode, onModeChange, onOpenConfig }: SidebarProps) {
  const [collapsed, setCollapsed] = useState(false);
  const dark = useStore('config').settings.theme === 'dark';
  const info = modeInfo(mode);
  const toggleTheme = () =>
    void callHost('config.updateSettings', { fields: { theme: dark ? 'light' : 'dark' } }).catch(
      failureReporter('切换主题失败'),
    );
  const create = () => void callHost(info.createCall).catch(failureReporter(info.createFailed));
  const themeLabel = dark ? '浅色主题' : '深色主题';
  const ThemeIcon = dark ? Sun : Moon;

  if (collapsed) {
    return (
      <nav className="sidebar sidebar-collapsed" aria-label="侧边栏">
        <IconButton label="展开" Icon={ChevronRight} onClick={() => setCollapsed(false)} />
        <IconButton label="新建" Icon={Plus} onClick={create} />
        <div className="sidebar-collapsed-modes">
          {MODES.map((m) => (
            <IconButton
              key={m.mode}
              label={m.label}
              Icon={m.Icon}
              pressed={m.mode === mode}
              onClick={() => onModeChange(m.mode)}
            />
          ))}
        </div>
        <div className="sidebar-stretch" />
        <IconButton label={themeLabel} Icon={ThemeIcon} onClick={toggleTheme} />
        <IconButton label="模型配置" Icon={Settings} onClick={onOpenConfig} />
      </nav>
    );
  }

  return (
    <nav className="sidebar" aria-label="侧边栏">
      <header className="sidebar-header">
        <span className="sidebar-brand">
          <span className="sidebar-logo" aria-hidden>
            <Zap size={14} strokeWidth={2.2} />
          </span>
          Kivotra
        </span>
        <IconButton label="折叠" Icon={ChevronLeft} onClick={() => setCollapsed(true)} />
      </header>

      <div className="sidebar-modes" role="group" aria-label="模式">
        {MODES.map((m) => (
          <button
            key={m.mode}
            type="button"
            className={`sidebar-mode${m.mode === mode ? ' is-current' : ''}`}
            aria-pressed={m.mode === mode}
            onClick={() => onModeChange(m.mode)}
          >
            <m.Icon size={17} strokeWidth={1.8} aria-hidden />
            <span>{m.label}</span>
          </button>
        ))}
      </div>

      <button type="button" className="sidebar-new" onClick={create}>
        <Plus size={16} strokeWidth={2} aria-hidden />
        <span>{info.newLabel}</span>
      </button>

      <div className="sidebar-list">
        <ItemList info={info} />
      </div>

      <footer className="sidebar-footer">
        <button type="button" className="sidebar-footer-button" onClick={toggleTheme}>
          <ThemeIcon size={16} strokeWidth={1.8} aria-hidden />
          <span>{themeLabel}</span>
        </button>
        {isDesktop() ? (
          <button type="button" className="sidebar-footer-button" onClick={openLogDir}>
            <FolderOpen size={16} strokeWidth={1.8} aria-hidden />
            <span>日志目录</span>
          </button>
        ) : null}
        <button type="button" className="sidebar-footer-button" onClick={onOpenConfig}>
          <Settings size={16} strokeWidth={1.8} aria-hidden />
          <span>模型配置</span>
        </button>
      </footer>
    </nav>
  );
}
