// The workflow editor; for now only its title.
export function WorkflowEditor() {
  return (
    <section className="page-placeholder">
      <h1>工作流编排</h1>
    </section>
  );
}
