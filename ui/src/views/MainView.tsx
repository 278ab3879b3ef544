export function MainView() {
  return (
    <main className="flex h-screen items-center justify-center bg-slate-900 text-slate-100">
      <h1 className="text-2xl font-semibold text-cyan-400">Tessaryn</h1>
    </main>
  );
}
