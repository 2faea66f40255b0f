# The package graph: each line names a package and what it links, PUBLIC where its headers
# expose the dependency and PRIVATE where only its sources use it. No cycles; app is on top,
# above shell: shell holds the sentences, app the program around them (the surfaces, the vault
# gate, the passphrase), and shell never includes app.
vask_package(frame PUBLIC vask_base nlohmann_json::nlohmann_json PRIVATE vask_crypto)
vask_package(size PUBLIC vask_base)
vask_package(canon PUBLIC vask_base nlohmann_json::nlohmann_json)
vask_package(event PUBLIC vask_frame vask_crypto)
vask_package(oracle PUBLIC vask_event)
vask_package(ledger PUBLIC vask_event)
vask_package(carrier PUBLIC vask_frame vask_crypto PRIVATE nlohmann_json::nlohmann_json)
vask_package(content PUBLIC vask_frame PRIVATE vask_canon vask_crypto nlohmann_json::nlohmann_json)
vask_package(covenant PUBLIC vask_ledger)
vask_package(bundle PUBLIC vask_ledger PRIVATE vask_covenant nlohmann_json::nlohmann_json)
vask_package(durable PUBLIC vask_carrier vask_ledger vask_event PRIVATE vask_oracle)
vask_package(library PUBLIC vask_content PRIVATE vask_crypto)
vask_package(working PUBLIC vask_frame PRIVATE nlohmann_json::nlohmann_json)
vask_package(tui PUBLIC vask_base)
vask_package(shell
  PUBLIC vask_tui vask_carrier vask_content vask_durable vask_ledger vask_working
  PRIVATE vask_bundle vask_covenant vask_library vask_oracle vask_size nlohmann_json::nlohmann_json)
vask_package(app PUBLIC vask_shell PRIVATE vask_size)
