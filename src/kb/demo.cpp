/*
 * Builds a sample project so that a new user has something to search. The documents are compiled
 * in as text, written to a temporary folder in the language of the locale, and sent through the
 * import that takes a staged file, one by one. A demo project that already holds documents is
 * returned instead of a second one. If every import fails, the half-made project is deleted and
 * the causes are reported as one error; if at least one succeeds, the project stays. The temporary
 * folder is removed in both cases.
 */
#include <algorithm>
#include <fstream>

#include "storage/database.h"
#include "errors.h"
#include "kb/import.h"
#include "platform/paths.h"
#include "rag.h"
#include "util/uuid.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

// The sample documents: a fictitious CRM for small sales teams, with the figures the
// project's prompt asks the model to quote. Written with CRLF line ends.
struct DemoFile {
  // Both pointers refer to string literals, which live as long as the program. The name becomes
  // the file's name in the temporary folder.
  const char* name;
  const char* text;
};

const DemoFile kEnglish[] = {
    {"product.md", R"md(# Nimbra CRM

This is a demo wiki that Parlova created so you can try the Zazaduzud. You can replace it with your own documents any time.

## What it does

- Keeps every contact and deal of a small sales team in one place.
- Shows deals as a board with up to 12 custom stages.
- Sends follow-up reminders by e-mail and in the mobile app.
- Builds weekly reports of won deals.

## Integrations

Nimbra CRM connects with Gmail, Outlook, Slack and Zapier, and offers a REST API with 60 requests per minute on every plan.

## Data and security

Data is hosted in the EU, with daily backups kept for 30 days. Two-factor log-in is available for every user, and a data-processing agreement is signed on request.
)md"},
    {"pricing.md", R"md(# Nimbra CRM pricing

| Plan | Price per user and month | User limit | Included |
|---|---|---|---|
| Starter | 12 EUR | 3 users | Contacts, deals, mobile app |
| Team | 29 EUR | 25 users | Starter plus automations and reports |
| Scale | 49 EUR | Unlimited | Team plus API, SSO and priority support |

- The free trial lasts for 14 days, no credit card is needed.
- Annual billing saves 20 percent.
- Nonprofits and startups get a 30 percent discount.
- You can cancel at any time, and the month already paid stays active.
)md"},
    {"faq.md", R"md(# Frequently asked questions

**Can I import my contacts?** Yes: upload a CSV or Excel file with up to 50,000 rows, or connect Gmail and Outlook.

**Is there a mobile app?** For iOS, and Android in every plan, with offline access to the last 500 contacts.

**Can Nimbra CRM be installed on-premise?** No, it is cloud only, hosted in the EU; the Scale plan adds a dedicated instance.

**How fast does support answer?** Within 24 hours on Starter, 8 hours on Team and 2 business hours on Scale.

**What if it seems too expensive?** Compare it to one lost deal: Team costs 29 EUR per user, and the 14-day trial proves the value before paying.
)md"},
};

// States the same prices, limits and periods as the English table, for example 29 EUR for Team and
// a 14-day trial. A figure changed in one table has to be changed in the other, and in every
// document that repeats it.
const DemoFile kSpanish[] = {
    {"producto.md", R"md(# Nimbra CRM

Esta es una wiki de prueba que Parlova creó para que puedas probar el Zazaduzud. Puedes reemplazarla por tus propios documentos en cualquier momento.

## Qué hace

- Reúne cada contacto y oportunidad de un equipo de ventas pequeño en un único lugar.
- Muestra el embudo en un tablero con 12 etapas personalizadas.
- Envía recordatorios por correo y en la app móvil.
- Genera informes semanales de ventas ganadas.

## Integraciones

Nimbra CRM se conecta con Gmail, Outlook, Slack y Zapier, y ofrece una API REST con 60 peticiones por minuto en todos los planes.

## Datos y seguridad

Los datos se alojan en la UE, con copias de seguridad diarias guardadas 30 días. El inicio de sesión en dos pasos está disponible, y se firma un acuerdo de tratamiento de datos.
)md"},
    {"precios.md", R"md(# Precios de Nimbra CRM

| Plan | Precio por usuario y mes | Límite de usuarios | Incluye |
|---|---|---|---|
| Starter | 12 EUR | 3 usuarios | Contactos, oportunidades, app móvil |
| Team | 29 EUR | 25 usuarios | Starter más automatizaciones e informes |
| Scale | 49 EUR | Ilimitados | Team más API, SSO y soporte prioritario |

- La prueba gratuita dura 14 días y sin tarjeta de crédito.
- La facturación anual ahorra el 20 por ciento.
- ONG y startups tienen un 30 por ciento de descuento.
- Cancela cuando tú quieras; el mes pagado sigue activo.
)md"},
    {"preguntas.md", R"md(# Preguntas frecuentes

**¿Puedo importar mis contactos?** Sí, sube CSV o Excel de hasta 50.000 filas o conecta Gmail y Outlook.

**¿Hay app móvil?** Sí, para iOS y Android en todos los planes, con acceso sin conexión a los últimos 500 contactos.

**¿Se puede instalar Nimbra CRM en servidores propios?** No, solo en la nube, alojado en la UE; el plan Scale añade una instancia dedicada.

**¿Qué tan rápido responde soporte?** En 24 horas en Starter, 8 horas en Team y 2 horas hábiles en Scale.

**¿Y si parece muy caro?** Compáralo con una venta perdida al mes: Team cuesta 29 EUR por usuario, y la prueba de 14 días demuestra el valor antes de pagar.
)md"},
};

// Compares the first two characters, so `es` and `es-MX` both select Spanish. The comparison is
// case-sensitive, and an empty or one-letter locale means English. The length test comes first to
// settle those short cases.
bool spanish_locale(const std::string& locale) { return locale.size() >= 2 && locale.compare(0, 2, "es") == 0; }

// Puts a carriage return before each line feed: "a\nb" becomes "a\r\nb". The input is expected to
// have bare line feeds, as the literals above do; an existing CRLF would get a second carriage
// return.
std::string with_crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') out += '\r';
    out += *p;
  }
  return out;
}

// Writes the documents of the chosen language and returns their paths in table order. Throws at
// the first file that cannot be written; files written before it stay for the caller to remove
// with the folder.
std::vector<fs::path> write_demo_documents(const fs::path& dir, const std::string& locale) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(ec.message());
  std::vector<fs::path> out;
  // Both tables must have the same number of entries. With different lengths the conditional would
  // yield a pointer instead of an array, and the loop would not compile.
  for (const auto& f : spanish_locale(locale) ? kSpanish : kEnglish) {
    fs::path path = dir / f.name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::string text = with_crlf(f.text);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing pushes the buffered bytes out before the stream is tested, so a full disk shows up
    // here and not unnoticed when the file closes.
    file.flush();
    if (!file) fail("cannot write " + path.string());
    out.push_back(path);
  }
  return out;
}

}  // namespace

// Returns the project as the database lists it, or throws after undoing what was made. The
// database is locked for single steps, not for the whole run, because the imports take the
// database themselves.
RagProject create_demo_project(Db& db, RagEngine& engine, const std::string& locale) {
  bool spanish = spanish_locale(locale);
  std::string name = spanish ? "Wiki de prueba" : "Demo wiki";
  std::string prompt = spanish ? "Wiki de ejemplo de Nimbra CRM. Responde con precios y datos concretos de los documentos."
                               : "Sample wiki for Nimbra CRM. Answer with the exact prices and facts in the documents.";
  auto projects = db.with([&](sqlite3* c) { return list_rag_projects(c); });
  for (auto& p : projects) {
    // Matched by name in the current language, so a demo made in English does not stop a Spanish
    // one from being made. An empty project of that name is passed over, since there would be
    // nothing to search in it.
    if (p.name == name && p.document_count >= 1) return p;
  }
  RagProject project = db.with([&](sqlite3* c) { return create_rag_project(c, name, std::nullopt, prompt); });
  // The fresh id in the name keeps two runs at the same time out of each other's files, and makes
  // it possible to remove the whole folder afterwards.
  fs::path dir = platform::temp_dir() / ("parlova-demo-wiki-" + new_uuid_v4());
  std::optional<std::string> error;
  try {
    auto files = write_demo_documents(dir, locale);
    std::vector<std::string> failures;
    for (auto& f : files) {
      // Each file has its own try block, so one bad import does not keep the others out.
      try {
        auto doc = import_staged_file(db, engine, project.id, f.string());
        db.with([&](sqlite3* c) { Stmt(c, "UPDATE rag_documents SET origin = 'demo' WHERE id = ?1").bind(1, doc.id).run(); });
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    }
    // With three files, two failures still leave a usable wiki and are not reported; three
    // failures end in an error.
    if (failures.size() == files.size() && !files.empty()) {
      // One cause is told once: the model that could not be loaded fails every import alike.
      const std::string model_failure = model_load_error("");
      std::vector<std::string> causes;
      for (const auto& f : failures) {
        auto at = f.find(model_failure);
        // The text before the model's message can differ from file to file. Cutting it off makes
        // equal causes compare equal, so three imports that fail on the same model give one cause.
        // Other failures are kept whole.
        std::string cause = at == std::string::npos ? f : f.substr(at);
        if (std::find(causes.begin(), causes.end(), cause) == causes.end()) causes.push_back(std::move(cause));
      }
      std::string joined;
      for (std::size_t i = 0; i < causes.size(); ++i) joined += (i ? "; " : "") + causes[i];
      error = joined;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Done on success and failure alike, before any error is thrown. The error code overload keeps a
  // folder that cannot be removed from hiding the result.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (error) {
    // A failing clean-up is swallowed so that the user is told why the import failed, not why the
    // deletion did.
    try {
      delete_project_with_copies(db, project.id);
      delete_orphan_chunks_in_steps(db);
    } catch (const std::exception&) {
    }
    fail(*error);
  }
  // The project was created before its documents, so it is read again to return a document count
  // that includes them.
  projects = db.with([&](sqlite3* c) { return list_rag_projects(c); });
  for (auto& p : projects) {
    if (p.id == project.id) return p;
  }
  fail("demo wiki not found after import");
}

}  // namespace parlova::kb
