export function App() {
  return <div className="tn-app">Tandrel</div>;
}
