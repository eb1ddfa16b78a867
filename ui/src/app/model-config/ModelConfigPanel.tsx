// Placeholder until the panel lands: closes at once.
export function ModelConfigPanel({ onClose }: { onClose: () => void }) {
  return (
    <div role="dialog" onClick={onClose}>
      模型配置
    </div>
  );
}
