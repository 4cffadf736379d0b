import { AppLogo } from "@/components/app-logo";

export default function App() {
  return (
    <main className="flex min-h-screen items-center gap-3 p-6">
      <AppLogo className="size-8" />
      <h1 className="text-xl font-semibold">Wrenport</h1>
    </main>
  );
}
