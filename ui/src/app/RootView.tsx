// Placeholder until the frame lands.
export function RootView() {
  return <main>Kivotra</main>;
}
