/*
 * Stores devices and the participant each one is bound to, in the devices table. Bind sets the
 * link on one row by its id, and VoidByPesertaId clears it on all rows of a participant; the rows
 * themselves remain. Refresh, MarkVerified and Bind return false when the id matches no row.
 */
#include "repository/device_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Device;

constexpr const char* kTable = "devices";

class deviceRepository final : public domain::DeviceRepository {
 public:
  explicit deviceRepository(Db db) : db_(std::move(db)) {}

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  Device FindByDeviceId(const Context& ctx, const std::string& deviceId) override {
    Device d;
    db_.on(ctx).first(base().where("device_id = ?", deviceId).limit(1), d);
    return d;
  }

  // A participant can have several rows, and the newest wins. Refresh rewrites created_at, so it
  // can change which device is found here.
  Device FindByPesertaId(const Context& ctx, const std::string& pesertaId) override {
    Device d;
    db_.on(ctx).first(base().where("peserta_id = ?", pesertaId).order_by("created_at DESC").limit(1), d);
    return d;
  }

  void Save(const Context& ctx, const Device& d) override { db_.on(ctx).exec(Insert(kTable).record(d)); }

  // Starts the device over: the out count returns to 0 and the verification time is cleared, so
  // MarkVerified has to be called again. device_id and peserta_id are not touched, so an existing
  // binding survives.
  bool Refresh(const Context& ctx, const Device& d) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("device_os", d.DeviceOs)
                                .set("device_name", d.DeviceName)
                                .set("ip_address", d.IpAddress)
                                .set("out_count", std::int64_t{0})
                                .set("last_verified_at", NullTime{})
                                .set("created_at", d.CreatedAt)
                                .where("id = ?", d.Id)) > 0;
  }

  bool MarkVerified(const Context& ctx, const std::string& id, const Time& verifiedAt) override {
    return db_.on(ctx).exec(component::Update(kTable).set("last_verified_at", verifiedAt).where("id = ?", id)) > 0;
  }

  // Replaces the binding of this one row; other devices of the participant keep theirs unless
  // VoidByPesertaId is called first.
  bool Bind(const Context& ctx, const std::string& id, const std::string& pesertaId) override {
    return db_.on(ctx).exec(component::Update(kTable).set("peserta_id", pesertaId).where("id = ?", id)) > 0;
  }

  void VoidByPesertaId(const Context& ctx, const std::string& pesertaId) override {
    db_.on(ctx).exec(component::Update(kTable).set("peserta_id", NullString{}).where("peserta_id = ?", pesertaId));
  }

 private:
  static Select base() {
    Select s(columns<Device>());
    s.from(kTable);
    return s;
  }
  Db db_;
};

}  // namespace

std::shared_ptr<domain::DeviceRepository> NewDeviceRepository(component::Db db) {
  return std::make_shared<deviceRepository>(std::move(db));
}

}  // namespace cbt::repository
