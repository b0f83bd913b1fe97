// placeholder until the engine lands
namespace qor {}
