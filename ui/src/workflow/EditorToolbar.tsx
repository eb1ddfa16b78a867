// The editor's toolbar: the workflow's name, undo and redo, auto layout, import and export, the
// trial run and saving.

import {
  Bot,
  Check,
  Download,
  LayoutGrid,
  Play,
  Redo2,
  Save,
  Square,
  Undo2,
  Upload,
} from 'lucide-react';
import { callHost } from '../bridge/calls';
import { failureReporter } from '../components/failures';
import { openTextFile, saveTextFile } from '../components/files';
import type { WorkflowEditorState } from './useWorkflowEditor';

export function EditorToolbar({
  editor,
  running,
  onRun,
  onStop,
}: {
  editor: WorkflowEditorState;
  running: boolean;
  onRun: () => void;
  onStop: () => void;
}) {
  const problems = editor.problems.length;
  const exportAs = (format: 'own' | 'sorvane') =>
    callHost('workflows.exportText', { graph: editor.graph(), format })
      .then((file) => saveTextFile({ ...file, title: '导出工作流' }))
      .catch(failureReporter('导出失败'));
  const importFile = async () => {
    let text: string | null;
    try {
      text = await openTextFile({ title: '导入工作流', extensions: ['.json'] });
    } catch (error) {
      // An unreadable file is one that holds no workflow: the same alert, nothing changes.
      console.warn('import: cannot read the file:', error);
      text = '';
    }
    if (text === null) return;
    // The core answers the alert text when the file holds no workflow; nothing changes then.
    callHost('workflows.importText', { text }).catch((error: unknown) =>
      window.alert(typeof error === 'string' ? error : String(error)),
    );
  };

  return (
    <header className="wf-toolbar">
      <Bot size={18} className="wf-toolbar-icon" aria-hidden />
      <input
        className="wf-toolbar-name"
        aria-label="工作流名称"
        value={editor.name}
        readOnly={!editor.record}
        onChange={(event) => editor.rename(event.target.value)}
      />
      <span className="wf-toolbar-caption">工作流编排</span>
      <button
        type="button"
        title="撤销"
        aria-label="撤销"
        disabled={editor.history.undo.length === 0}
        onClick={editor.undo}
      >
        <Undo2 size={16} />
      </button>
      <button
        type="button"
        title="重做"
        aria-label="重做"
        disabled={editor.history.redo.length === 0}
        onClick={editor.redo}
      >
        <Redo2 size={16} />
      </button>
      <button type="button" title="自动布局" aria-label="自动布局" onClick={editor.autoLayout}>
        <LayoutGrid size={16} />
      </button>
      <span className="wf-toolbar-separator" />
      <button type="button" onClick={() => void importFile()}>
        <Upload size={15} /> 导入
      </button>
      <button type="button" onClick={() => void exportAs('own')}>
        <Download size={15} /> 导出
      </button>
      <button type="button" onClick={() => void exportAs('sorvane')}>
        <Download size={15} /> Sorvane
      </button>
      {running ? (
        <button type="button" className="wf-toolbar-run is-stop" onClick={onStop}>
          <Square size={15} /> 停止
        </button>
      ) : (
        <button
          type="button"
          className={`wf-toolbar-run ${problems > 0 ? 'has-problems' : 'is-valid'}`}
          onClick={onRun}
        >
          <Play size={15} /> 试运行{problems > 0 ? ` (${problems})` : ''}
        </button>
      )}
      <button type="button" className="wf-toolbar-save" onClick={editor.save}>
        {editor.saved ? <Check size={15} /> : <Save size={15} />} {editor.saved ? '已保存' : '保存'}
      </button>
    </header>
  );
}
